// XScreen: a private Xvfb display for the end-to-end test, with what a person
// at it does: look (screenshots), click and type (xdotool), and read what was
// selected or copied (xclip). Only the test's thread touches it.
#pragma once

#include "child_process.hpp"

#include <QImage>
#include <QRect>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::e2e {

class XScreen {
 public:
  // Starts Xvfb on a free display number (from `first` up) at the given size;
  // empty when no X server can start here.
  static std::unique_ptr<XScreen> start(int first, int width, int height, const std::filesystem::path& logs);
  ~XScreen();

  const std::string& name() const { return name_; }
  ChildProcess::Env env() const { return {{"DISPLAY", name_}}; }

  QImage shot() const;
  // Saves a screenshot as PNG and returns it.
  QImage save(const std::filesystem::path& png) const;

  // xdotool's own commands, e.g. {"mousemove", "10", "20", "click", "1"}.
  std::string xdotool(std::vector<std::string> args) const;
  void click(int x, int y, int count = 1) const;
  void type(const std::string& text) const;
  void key(const std::string& keys) const;
  // The top-level window whose title matches the regular expression, if shown.
  std::optional<std::string> window(const std::string& title) const;
  std::optional<QRect> geometry(const std::string& window) const;
  // Where the shown pop-ups are (menus, tooltips: the override-redirect
  // top-level windows, which no window manager would frame).
  std::vector<QRect> popups() const;
  // Gives the keyboard to a window (no window manager does it here).
  void focus(const std::string& window) const;
  // Asks a window to close (WM_DELETE_WINDOW), as a window manager does when
  // a person clicks its close button.
  void close(const std::string& window) const;
  // The PRIMARY selection or the CLIPBOARD, as a person would paste it.
  std::string selection(bool clipboard = false) const;

 private:
  XScreen(std::string name, std::unique_ptr<ChildProcess> server);
  std::string name_;
  std::unique_ptr<ChildProcess> server_;
};

// The bounding box of the pixels inside `area` within `tolerance` (per
// channel) of `colour`; empty when there are fewer than `least` of them.
QRect colour_box(const QImage& image, QRect area, QRgb colour, int tolerance, int least = 20);

}  // namespace zelk::e2e
