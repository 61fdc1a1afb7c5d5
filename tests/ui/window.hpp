#pragma once
// The first-hour window tests' hands and eyes on one CorvanePro window: an
// element's box, a click at a point, the pointer and the wheel as a user
// works them (xdotool on the test's own X display), pictures of the page or
// the whole screen into build/ui-screenshots/, and a desktop of the test's
// own (display, home, session bus). Header-only, shared by the test files.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/display.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace corvane::test::window {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int kWidth = 1280, kHeight = 800;

inline std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// An element's box in the page's viewport.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Box& b) { return o << b.x << "," << b.y << " " << b.w << "x" << b.h; }

class Window {
 public:
  // The session's window on `display`, a screen of `width` x `height`;
  // its pictures are named `prefix` and a name.
  Window(test::WebDriverSession& d, std::string display, int width = kWidth, int height = kHeight,
         std::string prefix = "first-use-")
      : d_(d), display_(std::move(display)), width_(width), height_(height), prefix_(std::move(prefix)) {}
  test::WebDriverSession* operator->() const { return &d_; }

  std::string read(const std::string& js) const { return str(d_.script(js)); }
  std::string text_of(const std::string& css) const {
    return str(d_.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''", json::array({css})));
  }
  std::optional<Box> box(const std::string& css) const {
    json r = d_.script("const e = document.querySelector(arguments[0]); if (!e) return null;"
                       "const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]",
                       json::array({css}));
    if (!r.is_array()) return std::nullopt;
    return Box{r[0], r[1], r[2], r[3]};
  }
  // Fully in view without scrolling anything.
  bool in_view(const std::string& css) const {
    return d_.script("const e = document.querySelector(arguments[0]); if (!e || !e.offsetParent) return false;"
                     "const r = e.getBoundingClientRect();"
                     "return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth"
                     " && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest(arguments[0]) === e",
                     json::array({css})) == true;
  }
  // A press and release of the mouse's first button at a point of the viewport.
  bool click_at(double x, double y) const {
    json pointer = {{"type", "pointer"},
                    {"id", "mouse"},
                    {"parameters", {{"pointerType", "mouse"}}},
                    {"actions", json::array({{{"type", "pointerMove"}, {"origin", "viewport"}, {"x", int(x)}, {"y", int(y)}},
                                             {{"type", "pointerDown"}, {"button", 0}},
                                             {{"type", "pointerUp"}, {"button", 0}}})}};
    json r = d_.request("POST", "/actions", {{"actions", json::array({pointer})}});
    d_.request("DELETE", "/actions");
    return r.contains("value") && r["value"].is_null();
  }
  // The page once painting settles; `outline` draws a box (that takes no
  // clicks) around a spot worth seeing, for the picture only.
  void shot(const std::string& name, std::optional<Box> outline = std::nullopt) const {
    if (outline)
      d_.script("const o = document.createElement('div'); o.id = 'test-outline';"
                "Object.assign(o.style, {position: 'fixed', left: arguments[0] + 'px', top: arguments[1] + 'px',"
                " width: arguments[2] + 'px', height: arguments[3] + 'px', outline: '3px dashed #e0218a',"
                " pointerEvents: 'none', zIndex: 99999}); document.body.appendChild(o); return null;",
                json::array({outline->x, outline->y, outline->w, outline->h}));
    d_.async_script("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
    std::this_thread::sleep_for(900ms);  // painting trails the page's frames under a software renderer
    EXPECT_TRUE(d_.save_screenshot(dir() / (prefix_ + name + ".png"))) << name;
    if (outline) d_.script("document.getElementById('test-outline')?.remove(); return null;");
  }
  // The whole screen (a native dialog over the window, or a window larger than the screen).
  void screen_shot(const std::string& name) const {
    std::this_thread::sleep_for(900ms);
    auto r = test::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                                std::to_string(width_) + "x" + std::to_string(height_), "-i", display_ + "+0,0",
                                "-frames:v", "1", (dir() / (prefix_ + name + ".png")).string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }

  // An X window's place on the screen (xdotool).
  static Box geometry_of(const std::string& id) {
    const std::string geo = test::run_process({"xdotool", "getwindowgeometry", "--shell", id}).out;
    auto value = [&](const std::string& key) {
      const auto at = geo.find(key + "=");
      return at == std::string::npos ? -1.0 : std::atof(geo.c_str() + at + key.size() + 1);
    };
    return Box{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
  }
  // The main window's frame on the screen (the display has no window
  // manager, so the page's viewport starts at its corner).
  std::optional<Box> frame() const {
    const auto ids = windows_named("Corvane Pro");
    if (ids.empty()) return std::nullopt;
    return geometry_of(ids.front());
  }
  // Where an element lies on the screen.
  std::optional<Box> on_screen(const std::string& css) const {
    auto b = box(css);
    auto f = frame();
    if (!b || !f) return std::nullopt;
    return Box{f->x + b->x, f->y + b->y, b->w, b->h};
  }
  // Clicks an element with the pointer, as a user does: the wheel first,
  // over the page, while it lies below or above what the screen shows. False
  // when it cannot be brought whole onto the screen (it lies beside it, or
  // the page does not scroll to it), or something else lies over it.
  bool pointer_click(const std::string& css, double fx = 0.5) const {
    for (int turn = 0; turn < 16; ++turn) {
      const auto b = on_screen(css);
      const auto f = frame();
      if (!b || !f || b->w <= 0) return false;
      const bool beside = b->x < 0 || b->x + b->w > width_;
      if (beside) {
        last_failure_ = css + " lies beside the screen: " + to_text(*b);
        return false;
      }
      int wheel = b->y + b->h > std::min<double>(height_, f->y + f->h) ? 5 : b->y < std::max(0.0, f->y) ? 4 : 0;
      if (wheel == 0) {
        const double x = b->x + b->w * fx, y = b->y + b->h / 2;
        const bool hit = d_.script("const e = document.elementFromPoint(arguments[0], arguments[1]);"
                                   "return !!e && e.closest(arguments[2]) === document.querySelector(arguments[2])",
                                   json::array({x - f->x, y - f->y, css})) == true;
        if (hit) {
          test::run_process({"xdotool", "mousemove", "--sync", std::to_string(int(x)), std::to_string(int(y)), "click", "1"});
          return true;
        }
        // Under something that stays in place (the foot of a page): scrolled towards the middle.
        last_failure_ = "something lies over " + css + " at " + to_text(*b);
        wheel = y > height_ / 2.0 ? 5 : 4;
      }
      // Over the middle of what the screen shows of the page.
      const int mx = int(std::clamp(b->x + b->w / 2, 1.0, width_ - 1.0));
      const int my = int(std::clamp(height_ / 2.0, f->y + 1, f->y + f->h - 1));
      test::run_process({"xdotool", "mousemove", "--sync", std::to_string(mx), std::to_string(my), "click", std::to_string(wheel)});
      const Box before = *b;
      if (!eventually([&] { auto now = on_screen(css); return now && !(*now == before); }, 2s)) {
        last_failure_ = "the page does not scroll " + css + " onto the screen: " + to_text(before);
        return false;
      }
    }
    return false;
  }
  // Picks `value` in a select with the pointer: a click on its arrow opens
  // its list, a click on the entry picks it.
  bool pointer_pick(const std::string& css, const std::string& value, pid_t program) const {
    auto popups = [&] {
      const std::string out =
          test::run_process({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program), "--name", "^$"}).out;
      std::vector<std::string> ids;
      std::istringstream in(out);
      for (std::string id; in >> id;) ids.push_back(id);
      return ids;
    };
    const auto before = popups();
    if (!pointer_click(css, 0.96)) return false;
    std::vector<std::string> now;
    if (!eventually([&] { return (now = popups()).size() > before.size(); }, 10s)) {
      last_failure_ = "the list of " + css + " did not open";
      return false;
    }
    // The list is the largest of the windows that came (GTK maps small helpers with it).
    Box popup;
    for (const auto& id : now) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      const Box b = geometry_of(id);
      if (b.w * b.h > popup.w * popup.h) popup = b;
    }
    const int count = d_.script("return document.querySelector(arguments[0]).options.length", json::array({css})).get<int>();
    const int index = d_.script("return [...document.querySelector(arguments[0]).options].findIndex((o) => o.value === arguments[1])",
                                json::array({css, value}))
                          .get<int>();
    if (index < 0 || count <= 0 || popup.y + popup.h > height_ || popup.x + popup.w > width_) {
      last_failure_ = "the list of " + css + " lies at " + to_text(popup) + ", entry " + std::to_string(index);
      return false;
    }
    const double row = popup.h / count;
    test::run_process({"xdotool", "mousemove", "--sync", std::to_string(int(popup.x + popup.w / 2)),
                       std::to_string(int(popup.y + row * (index + 0.5))), "click", "1"});
    last_failure_ = "picked row " + std::to_string(index) + " of " + std::to_string(count) + " in the list at " + to_text(popup) +
                    "; the select holds " + read("return document.querySelector('" + css + "').value");
    return eventually([&] { return read("return document.querySelector('" + css + "').value") == value; }, 10s);
  }
  // Why the last pointer_click or pointer_pick gave up.
  const std::string& last_failure() const { return last_failure_; }

 private:
  static std::string to_text(const Box& b) {
    std::ostringstream o;
    o << b;
    return o.str();
  }
  static fs::path dir() {
    const auto d = test::bin_dir().parent_path() / "ui-screenshots";
    fs::create_directories(d);
    return d;
  }
  test::WebDriverSession& d_;
  std::string display_;
  int width_, height_;
  std::string prefix_;
  mutable std::string last_failure_;
};

// The first-hour window tests' fixture: what they need beside the window
// test's own services (the X display's tools, FFmpeg, curl and ss).
class FirstHourTest : public test::SpeakingWindowTest {
 protected:
  void SetUp() override {
    test::SpeakingWindowTest::SetUp();
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/ffmpeg", "/usr/bin/curl", "/usr/bin/ss"})
      CORVANE_REQUIRE(access(tool, X_OK) == 0, tool);
  }
};

// A desktop of the test's own: a work folder, an X display of the size
// asked for, a home and a session bus.
struct OwnDesktop {
  OwnDesktop(int width, int height) : display(width, height, work.path() / "xvfb.log") {}
  bool ok() const { return display.ok() && bus.ok(); }
  test::TempDir work;
  test::PrivateDisplay display;
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
};

}  // namespace corvane::test::window
