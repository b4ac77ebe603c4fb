/*
 * Runs a private Xvfb server and acts on it as a person would. Screenshots, the pop-up list and
 * close requests each open their own Xlib connection. Pointer, keyboard, window lookup and
 * selection reads run xdotool or xclip through ChildProcess::run with DISPLAY set to this screen.
 * The only state is the display name and the server process, which stops when the XScreen is
 * destroyed. colour_box then finds coloured regions in a screenshot.
 */
#include "x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace zelk::e2e {

std::unique_ptr<XScreen> XScreen::start(int first, int width, int height, const std::filesystem::path& logs) {
  // Tries at most 40 numbers; with first=90 that is :90 to :129. An existing socket or lock file
  // means another server already holds that number.
  for (int n = first; n < first + 40; ++n) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    const std::string name = ":" + std::to_string(n);
    auto server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", name, "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
        ChildProcess::Env{}, logs / ("xvfb" + std::to_string(n) + ".log"));
    // Ends early when the server has died, for instance after losing a race for the number. The
    // check below then rejects it, the unique_ptr stops and drops it, and the next number is
    // tried.
    const bool up = wait_until(
        [&] {
          if (!server->running()) return true;
          Display* d = XOpenDisplay(name.c_str());
          if (!d) return false;
          XCloseDisplay(d);
          return true;
        },
        std::chrono::seconds(10));
    if (up && server->running()) return std::unique_ptr<XScreen>(new XScreen(name, std::move(server)));
  }
  return nullptr;
}

XScreen::XScreen(std::string name, std::unique_ptr<ChildProcess> server)
    : name_(std::move(name)), server_(std::move(server)) {}

XScreen::~XScreen() = default;

QImage XScreen::shot() const {
  Display* d = XOpenDisplay(name_.c_str());
  if (!d) return {};
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a{};
  XGetWindowAttributes(d, root, &a);
  XImage* im = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                         ZPixmap);
  QImage out;
  // Other pixel sizes give an empty image. copy() is needed because the wrapping QImage does not
  // own im->data, which XDestroyImage frees below.
  if (im && im->bits_per_pixel == 32) {
    // 24-bit Xvfb: little-endian 0x00RRGGBB words, which is QImage's RGB32.
    out = QImage(reinterpret_cast<const uchar*>(im->data), a.width, a.height, im->bytes_per_line, QImage::Format_RGB32)
              .copy();
  }
  if (im) XDestroyImage(im);
  XCloseDisplay(d);
  return out;
}

QImage XScreen::save(const std::filesystem::path& png) const {
  QImage image = shot();
  image.save(QString::fromStdString(png.string()), "PNG");
  return image;
}

// Uses run()'s 20 second limit and returns an empty string when xdotool fails or exits non-zero.
std::string XScreen::xdotool(std::vector<std::string> args) const {
  args.insert(args.begin(), "xdotool");
  return ChildProcess::run(args, env());
}

// --sync waits until the pointer has arrived before clicking. Button 1 is pressed count times, 60
// ms apart; count=2 gives a double click.
void XScreen::click(int x, int y, int count) const {
  xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "--repeat", std::to_string(count),
           "--delay", "60", "1"});
}

void XScreen::type(const std::string& text) const { xdotool({"type", "--delay", "25", text}); }

// Splits on whitespace, so "ctrl+c Return" becomes two separate key arguments.
void XScreen::key(const std::string& keys) const {
  std::vector<std::string> args{"key", "--delay", "40"};
  std::istringstream in(keys);
  for (std::string k; in >> k;) args.push_back(k);
  xdotool(args);
}

std::optional<std::string> XScreen::window(const std::string& title) const {
  // Takes the first id printed; nullopt when nothing matched or xdotool failed.
  std::istringstream out(xdotool({"search", "--onlyvisible", "--name", title}));
  std::string id;
  if (out >> id) return id;
  return std::nullopt;
}

std::optional<QRect> XScreen::geometry(const std::string& window) const {
  const std::string out = xdotool({"getwindowgeometry", "--shell", window});
  std::smatch m;
  int v[4];
  const char* keys[4] = {"X", "Y", "WIDTH", "HEIGHT"};
  for (int i = 0; i < 4; ++i) {
    // By default ECMAScript's ^ matches only at the start of the input, so the \n alternative
    // finds keys on later lines. Anchoring to a line start keeps X from matching inside another
    // name. Output of "X=10\nY=20\nWIDTH=300\nHEIGHT=200" gives QRect(10,20,300,200).
    if (!std::regex_search(out, m, std::regex(std::string("(^|\\n)") + keys[i] + "=(-?\\d+)"))) return std::nullopt;
    v[i] = std::stoi(m[2]);
  }
  return QRect(v[0], v[1], v[2], v[3]);
}

std::vector<QRect> XScreen::popups() const {
  std::vector<QRect> out;
  Display* d = XOpenDisplay(name_.c_str());
  if (!d) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Only direct children of the root are listed, that is, top-level windows.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) && a.override_redirect && a.map_state == IsViewable)
        out.emplace_back(a.x, a.y, a.width, a.height);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

void XScreen::focus(const std::string& window) const { xdotool({"windowfocus", "--sync", window}); }

void XScreen::close(const std::string& window) const {
  Display* d = XOpenDisplay(name_.c_str());
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  // window must be a decimal id as xdotool prints it; std::stoul throws on text that is not a
  // number.
  e.xclient.window = static_cast<Window>(std::stoul(window));
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the X server delivers the event to the client that created the
  // window.
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XCloseDisplay(d);
}

std::string XScreen::selection(bool clipboard) const {
  // A shorter 5 second limit; an empty string when xclip fails or the selection is empty.
  return ChildProcess::run({"xclip", "-o", "-selection", clipboard ? "clipboard" : "primary"}, env(),
                           std::chrono::seconds(5));
}

QRect colour_box(const QImage& image, QRect area, QRgb colour, int tolerance, int least) {
  // Scan lines are read as QRgb, so the image must hold 32-bit pixels, as shot() produces.
  area = area.intersected(image.rect());
  int count = 0;
  // Bounds start inverted so that the first match sets all four.
  int left = area.right(), right = area.left(), top = area.bottom(), bottom = area.top();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb p = row[x];
      // A pixel matches when each channel is within tolerance. For colour 0xE02020 at tolerance
      // 30, 0xD03010 differs by 16 in each channel and counts.
      if (std::abs(qRed(p) - qRed(colour)) > tolerance || std::abs(qGreen(p) - qGreen(colour)) > tolerance ||
          std::abs(qBlue(p) - qBlue(colour)) > tolerance)
        continue;
      ++count;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (count < least) return {};
  // Corners are inclusive: matches spanning x=5 to x=9 give a width of 5.
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace zelk::e2e
