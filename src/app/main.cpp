// CorvanePro: the desktop program. The first launch starts the back end and
// opens the main window; a second launch hands its arguments (and
// `corvanepro:` links) to the running instance and exits. The user's exit
// requests (the menu's and the tray's Quit, force_quit_app) pass through the
// quit guard; a termination signal (SIGTERM, SIGHUP, SIGINT) is not held
// back: a recording in progress is stopped and saved, then the program
// ends. The exit clean-up runs after the window loop has ended.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app_api/active_work.hpp"
#include "app_api/dispatcher.hpp"
#include "app/desktop_shell.hpp"
#include "app/notification_window_wiring.hpp"
#include "app/process.hpp"
#include "app_api/quit_guard.hpp"
#include "audio/persistence/audio_server.hpp"
#include "audio/persistence/commands.hpp"
#include "audio/recordings/services.hpp"
#include "config/neighbours.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/logging_setup.hpp"
#include "core/paths.hpp"
#include "database/launch_services.hpp"
#include "gateway/config.hpp"
#include "summary/services.hpp"
#include "gateway/deeplink.hpp"
#include "gateway/service.hpp"
#include "meetings/services.hpp"
#include "notifications/center.hpp"
#include "parakeet_engine/services.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/desktop_host.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/opener.hpp"
#include "settings/commands.hpp"
#include "whisper_engine/state.hpp"

using namespace corvane;

// The desktop's dialogs and its opener (desktop/opener.hpp) for the commands
// that need them; window-free runs have neither and the commands say so.
// The one file type the template dialogs offer, both ways.
static desktop::FileFilter markdown_files() { return {"Markdown", {"*.md", "*.MD"}}; }

static void wire_desktop(app::AppContext& ctx, desktop::DesktopHost& host) {
  auto open_folder = [](const std::filesystem::path& folder) { return desktop::open_folder(folder); };
  if (auto m = ctx.states().get<meetings::MeetingServices>()) {
    // An export's dialog offers the page's file name, over the main window,
    // in the folder the page names (it names none: see pick_save_file).
    m->pick_save_path = [&host](const std::string& suggested) -> Result<std::optional<std::string>> {
      const std::filesystem::path path(suggested);
      auto answer = desktop::pick_save_file({"Export", path.filename().string(), path.parent_path().string(),
                                             [&host] { return host.gtk_window("main"); }});
      if (answer.already_open) return Error::conflict("a save dialog is already open");
      return answer.path;
    };
    m->open_folder = open_folder;
  }
  if (auto p = ctx.states().get<parakeet_engine::ParakeetServices>()) p->open_folder = open_folder;
  if (auto s = ctx.states().get<settings::SettingsServices>())
    s->open_url = [](const std::string& url) { return desktop::open_url(url); };
  if (auto storage = ctx.states().get<recordings::StorageServices>()) {
    storage->select_folder = []() -> Result<std::optional<std::string>> {
      return desktop::pick_folder("Choose the recordings folder");
    };
    storage->open_folder = open_folder;
  }
  if (auto launch = ctx.states().get<database::LaunchServices>()) {
    launch->pick_legacy_database_file = [] {
      return desktop::pick_file("Choose a meeting database", {{"Database Files", {"*.db", "*.sqlite"}}});
    };
    launch->open_folder = open_folder;
  }
  if (auto s = ctx.states().get<summary::SummaryServices>()) {
    s->pick_template_to_import = []() -> Result<std::optional<std::string>> {
      return desktop::pick_file("Import Template", {markdown_files()});
    };
    s->pick_template_export_path = [](const std::string& suggested) -> Result<std::optional<std::string>> {
      return desktop::pick_save_file("Export Template", suggested, {markdown_files()});
    };
  }
  if (auto w = ctx.states().get<whisper_engine::WhisperState>()) {
    auto services = w->services();
    services.open_folder = open_folder;
    w->set_services(std::move(services));
  }
}

// What the start waits for (a busy library, a data folder another process
// owns) and why it could not start (those held past the wait, a folder that
// cannot be locked, a library it cannot use), on the main window's error
// page (the page reads them from its query).
static std::function<void(const app::StartupNotice&)> startup_notice_page(desktop::DesktopHost& host,
                                                                         const std::filesystem::path& data) {
  const std::string logs = (data / "logs").string();
  return [&host, logs](const app::StartupNotice& n) {
    using Kind = app::StartupNotice::Kind;
    const char* reason = "library-busy";
    switch (n.kind) {
      case Kind::LibraryBusy: reason = "library-busy"; break;
      case Kind::LibraryLocked: reason = "library-locked"; break;
      case Kind::FolderBusy: reason = "folder-busy"; break;
      case Kind::FolderLocked: reason = "folder-locked"; break;
      case Kind::FolderUnlockable: reason = "folder-unlockable"; break;
      case Kind::LibraryDamaged: reason = "library-damaged"; break;
      case Kind::LibraryNoAccess: reason = "library-no-access"; break;
      case Kind::LibraryFailed: reason = "library-failed"; break;
    }
    std::vector<std::pair<std::string, std::string>> query = {
        {"reason", reason}, {"file", n.file.string()}, {"holder", n.holder}, {"wait", std::to_string(n.wait.count())},
        {"logs", logs}};
    if (n.kind == Kind::LibraryBusy || n.kind == Kind::FolderBusy)
      query.emplace_back("left", std::to_string(n.left.count()));
    if (!n.detail.empty()) query.emplace_back("detail", n.detail);
    if (!n.kept.empty()) query.emplace_back("kept", n.kept.string());
    host.show_startup_page("/error.html", query);
  };
}

static void wire_startup_notices(app::AppContext& ctx, desktop::DesktopHost& host) {
  auto hooks = ctx.states().get<app::AppHooks>();
  if (!hooks) return;
  hooks->show_startup_notice = startup_notice_page(host, ctx.app_data_dir());
  hooks->pause_startup = [&host](std::chrono::milliseconds d) { return host.pause_startup(d); };
}

// Set once the window loop has returned to main: from then on the program
// ends its own way. An exit() before that came from elsewhere (a library
// giving up, for one) and is logged as what ended the program.
static std::atomic<bool> g_orderly_end{false};

static void log_unexpected_exit() {
  if (g_orderly_end.load()) return;
  CV_ERROR("app_lib", "Corvane Pro is ending: exit() was called outside its quit path (see the lines above)");
}

// --version and --help answer without a display or a running instance.
static std::optional<int> answer_information_flags(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--version") {
    std::printf("CorvanePro %s\n", kVersion);
    return 0;
  }
  if (arg == "--help" || arg == "-h") {
    std::printf(
        "Usage: CorvanePro [corvanepro://LINK]\n"
        "Records, transcribes and summarises meetings. Started again while it runs, it brings\n"
        "its window to the front, or hands a corvanepro: link to the running program.\n"
        "\n"
        "  --version  print the version and exit\n"
        "  --help     print this text and exit\n"
        "\n"
        "Its data folder is %s under $XDG_DATA_HOME (~/.local/share).\n"
        "The command-line client is corvane-pro.\n",
        kBundleId);
    return 0;
  }
  return std::nullopt;
}

int main(int argc, char** argv) {
  app::keep_new_files_private();
  if (auto code = answer_information_flags(argc, argv)) return *code;
  auto hub = std::make_shared<EventHub>();
  std::unique_ptr<app::RunningApp> app;
  std::shared_ptr<app::ExitController> exits;

  desktop::DesktopHost::Callbacks cb;
  cb.start = [&](desktop::DesktopHost& host) {
    // The shell's tray, windows and key grab come from this host.
    app::FolderWait folder_wait;
    if (auto data = app_data_dir()) folder_wait.show = startup_notice_page(host, *data);
    folder_wait.pause = [&host](std::chrono::milliseconds d) { return host.pause_startup(d); };
    app = app::start_with_window(
        hub,
        [&host](app::AppContext& ctx) {
          app::attach_desktop_shell(ctx, host);
          wire_startup_notices(ctx, host);
        },
        folder_wait);
    if (!app) return false;
    if (auto hooks = app->ctx->states().get<app::AppHooks>()) {
      hooks->show_main_window = [&host] { host.show_main_window(); };
      hooks->pick_file = [](const std::string& name, const std::vector<std::string>& extensions) {
        // The desktop's filter patterns are case-sensitive; offer both cases.
        desktop::FileFilter filter{name, {}};
        for (const auto& ext : extensions) {
          std::string upper = ext;
          for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          filter.patterns.push_back("*." + ext);
          filter.patterns.push_back("*." + upper);
        }
        return desktop::pick_file("Import a recording", {filter});
      };
    }
    exits = app->ctx->states().get<app::ExitController>();
    wire_desktop(*app->ctx, host);
    if (auto n = app->ctx->states().get<notifications::NotificationServices>()) app::wire_notification_window(*n, host);
    // The quit guard judges each exit request off the window thread; an
    // allowed one ends the window loop. One asked from outside is no
    // question: the recording stops first, then the program ends.
    std::thread([&host, running = app.get(), exits = exits] {
      for (;;) {
        auto request = exits->wait();
        if (request.from_outside) {
          CV_INFO("app_lib", "Ending on {}: a termination signal is not held back; a recording in progress is "
                             "stopped and saved first", request.reason);
          if (!running->finish_recording(request.reason)) {
            // The stop still runs past its bound: end as a kill would (no
            // exit step under it); the next launch recovers the meeting.
            log::shutdown_logging();
            std::_Exit(1);
          }
          host.quit(request.reason);
          return;
        }
        if (app::handle_exit_requested(*running->ctx, request.can_hold).allow) {
          host.quit(request.reason);
          return;
        }
        CV_INFO("app_lib", "Not exiting yet ({}): active work holds the exit back", request.reason);
      }
    }).detach();
    return true;
  };
  cb.command = [&](std::string name, nlohmann::ordered_json args, desktop::DesktopHost::CommandReply reply) {
    std::string missing = name;
    bool handled = app->ctx->dispatcher().dispatch(std::move(name), std::move(args),
                                                   [reply](app::Outcome o) { reply(o.ok, std::move(o.value)); });
    if (!handled) reply(false, app::Dispatcher::not_found_message(missing));
  };
  cb.setup = [&](desktop::DesktopHost& host) {
    auto service = app->ctx->states().get<gateway::GatewayService>();
    if (service)
      service->deep_links().set_window_ops({[&host] { host.show_main_window(); },
                                            [&host] { return host.main_window_visible(); },
                                            [&host] { host.request_attention(); }});
    // The corvanepro: scheme is registered with the desktop only when links are on.
    if (gateway::load_gateway_config(app->ctx->app_data_dir()).deeplink_enabled) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      auto installed =
          ec ? Status(Error::io(ec.message())) : desktop::install_desktop_entry(exe, /*handle_links=*/true);
      if (!installed)
        CV_WARN("app_lib::setup", "deep-link: could not register corvanepro scheme at runtime: {}",
                installed.error().message);
    }
  };
  // Pages answer through events; the notification window's go to its back end.
  cb.page_event = [&](const std::string& label, const std::string& name, const nlohmann::ordered_json& payload) {
    if (auto center = app->ctx->states().get<notifications::NotificationCenter>())
      center->on_page_event(label, name, payload);
  };
  // Pages play meeting audio from the local audio server; it starts with the
  // first page, so that every page's policy names the port it got.
  cb.audio_server_port = [&]() -> std::optional<std::uint16_t> {
    if (auto port = audio::persistence::audio_server_port()) return port;
    auto source = app ? app->ctx->states().get<config::RecordingsRootSource>() : nullptr;
    if (!source) return std::nullopt;
    auto started = audio::persistence::commands::start_audio_streaming_server(
        source->recordings_root(), audio::persistence::kPreferredAudioServerPort);
    if (!started) return std::nullopt;
    return audio::persistence::audio_server_port();
  };
  // A termination signal (a logout, a shutdown, `systemctl --user stop`)
  // ends the program after the recording's stop; a repeated one changes
  // nothing, the end being bounded already.
  bool ending = false;  // the window thread's
  cb.exit_signal = [&](const char* name, int) {
    if (!exits) return;
    if (ending) {
      CV_INFO("app_lib", "{} again: the program is already ending (the recording's stop runs first)", name);
      return;
    }
    ending = true;
    exits->request_exit(0, /*can_hold=*/false, name, /*from_outside=*/true);
  };
  cb.quit_requested = [&] {
    if (exits) exits->request_exit(0, true, "Ctrl+Q or the application menu's Quit");
  };
  cb.open_urls = [&](const std::vector<std::string>& urls, bool at_launch) {
    auto service = app ? app->ctx->states().get<gateway::GatewayService>() : nullptr;
    if (!service) return;
    if (at_launch) {
      service->deep_links().park_launch_links(urls);
    } else {
      service->deep_links().handle(urls);
    }
  };

  desktop::DesktopHost host(*hub, std::move(cb));
  std::atexit(log_unexpected_exit);
  int code = host.run(argc, argv);
  g_orderly_end.store(true);
  if (app) {
    const std::string why = host.quit_reason();
    CV_INFO("app_lib", "Corvane Pro is ending (exit code {}): {}", code,
            why.empty() ? "the window loop ended without a quit request" : why);
    app->shutdown(app::kQuitRuntimeGrace);
    // The exit steps did what an end needs (the recording saved, the library
    // closed, the clean-end marker, the log flushed): the process ends here.
    // What the destructors would still do (the window system's and the web
    // engine's teardown, joins of the areas' idle threads, the libraries'
    // own clean-ups) changes nothing a user keeps, and on some desktops took
    // seconds while the window was long gone. Under an exit step or a task
    // that still runs, no destructor may run anyway.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
