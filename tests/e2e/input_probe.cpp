// zelk-input-probe: a plain X window for the end-to-end test to aim at on the
// host's display. It shows four coloured quarters (red, green, blue, yellow,
// left to right and top to bottom) so the viewer's picture can be checked, and
// prints every button press ("press X Y BUTTON") and typed character
// ("key KEYSYM-NAME") it receives on standard output, one line each.
//   zelk-input-probe X Y WIDTH HEIGHT
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zelk-input-probe X Y WIDTH HEIGHT\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  // A display busy with other clients can turn a connection away for a
  // moment; a person's program would simply be started again.
  Display* d = XOpenDisplay(nullptr);
  for (int tries = 0; !d && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d = XOpenDisplay(nullptr);
  }
  if (!d || w < 2 || h < 2) {
    std::fprintf(stderr, "zelk-input-probe: no display or bad size\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  // No window manager runs on the test displays: place the window ourselves.
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, screen);
  attrs.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask;
  const Window win = XCreateWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                   CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  const unsigned long colours[4] = {0xE02020, 0x20C020, 0x2040E0, 0xE0E020};
  auto paint = [&] {
    for (int q = 0; q < 4; ++q) {
      XSetForeground(d, gc, colours[q]);
      XFillRectangle(d, win, gc, (q % 2) * (w / 2), (q / 2) * (h / 2), static_cast<unsigned>(w / 2),
                     static_cast<unsigned>(h / 2));
    }
    XFlush(d);
  };
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == Expose && e.xexpose.count == 0) {
      paint();
    } else if (e.type == MapNotify) {
      paint();
      std::printf("mapped\n");
    } else if (e.type == ButtonPress) {
      std::printf("press %d %d %u\n", e.xbutton.x, e.xbutton.y, e.xbutton.button);
    } else if (e.type == KeyPress) {
      char text[16];
      KeySym sym = NoSymbol;
      XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
      const char* name = XKeysymToString(sym);
      std::printf("key %s\n", name ? name : "?");
    }
    std::fflush(stdout);
  }
}
