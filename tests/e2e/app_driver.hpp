// AppDriver: two Brevane devices side by side for tests and benchmarks that
// use the desktop application as a person would. It starts a zelk-rendezvous
// on loopback and, on two private X displays, a zelkapp window each (host and
// viewer, each with its own home, settings and data), and walks them through
// pairing and connecting with clicks, typing and the X selection only. Each
// step returns an empty text when it worked, else what went wrong (with the
// screenshot it saved). Used from one thread.
#pragma once

#include "child_process.hpp"
#include "x_screen.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zelk::e2e {

// The light theme's primary colour, which every filled button has.
inline constexpr QRgb kFilledButton = 0xFF006B5E;

// One device: its display, its zelkapp window and its home folder.
struct Device {
  std::unique_ptr<XScreen> screen;
  std::unique_ptr<ChildProcess> app;
  std::filesystem::path home;
};

class AppDriver {
 public:
  // Screenshots and logs go to `artifacts`; the displays are width x height.
  static std::expected<std::unique_ptr<AppDriver>, std::string> start(std::filesystem::path artifacts, int width,
                                                                      int height);
  ~AppDriver();

  Device& host() { return host_; }
  Device& viewer() { return viewer_; }
  // The rendezvous server's address ("127.0.0.1:PORT").
  const std::string& rendezvous() const { return rendezvous_; }
  const std::string& hostId() const { return hostId_; }
  const std::string& code() const { return code_; }
  const std::string& password() const { return password_; }

  // Saves a screenshot of the device's display as NAME.png and says where.
  std::string shot(const Device& d, const std::string& name) const;
  // The filled button inside `area` at least `minWidth` wide, if shown.
  static QRect filledButton(const Device& d, QRect area, int minWidth);

  // The host reads its ID, sets its access password and shows a pairing code.
  std::string hostShowsPairingCode();
  // The viewer adds the PC with its ID and code and names it "Lab host".
  std::string viewerAddsPc();
  // The viewer opens the PC's tile and connects with the access password.
  std::string viewerConnects();

 private:
  AppDriver() = default;
  Device device(std::unique_ptr<XScreen> screen, const std::string& name, const std::string& rendezvous);
  std::string selectText(const Device& d, int x, int top, int bottom, const std::string& pattern) const;

  std::filesystem::path artifacts_, work_;
  std::unique_ptr<ChildProcess> server_;
  Device host_, viewer_;
  std::string rendezvous_, hostId_, code_;
  std::string password_ = "cobalt-7781";
};

}  // namespace zelk::e2e
