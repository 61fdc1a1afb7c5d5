# Every third-party library is found once here and exposed as a target.

# The libraries the Debian release lacks come first, from the prefixes
# scripts/setup built them into.
include(DepsPrefixes)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(CLI11 CONFIG REQUIRED)
find_package(onnxruntime CONFIG REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0 glib-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
pkg_check_modules(WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing-1)

find_package(ggml CONFIG)
find_package(whisper CONFIG)
# llama.cpp: only the local summary engine program (quillet-helper) links it.
find_package(llama CONFIG)
# The gguf Python package that comes with llama.cpp's sources (the tests
# write their tiny models with it).
if(llama_DIR AND EXISTS "${llama_DIR}/../../../python/gguf")
  get_filename_component(CORVANE_GGUF_PYTHONPATH "${llama_DIR}/../../../python" ABSOLUTE)
endif()

if(CORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
