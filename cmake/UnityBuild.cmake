# Unity builds: each target's sources compiled in batches of eight, each
# batch one translation unit. A test program's files include the same
# GoogleTest, nlohmann/json and fixture headers, and a library's files the
# same area headers; compiled once per batch instead of once per file, a cold
# build takes about half the processor time.
#
# The files of a batch share one scope. Every file names its log target
# kLog or kTarget in an anonymous namespace; around each file of a batch
# those two names are made the file's own (CORVANE_UNITY_ID is unique per
# file), so that the files stay as they are. Any other name a file keeps to
# itself must be unique within its target.
#
# -DCORVANE_UNITY_BUILD=OFF compiles each file on its own, which shows a file
# that leans on a header or a using-declaration of another.

option(CORVANE_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
if(CORVANE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  set(CMAKE_UNITY_BUILD_UNIQUE_ID CORVANE_UNITY_ID)
  # A batch is not the file GCC compiles, so it takes a test's fixture (in an
  # anonymous namespace) for a type of a header and warns at every TEST_F.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

set(_CORVANE_UNITY_BEFORE [[
#define CORVANE_UNITY_JOIN2(a, b) a##_##b
#define CORVANE_UNITY_JOIN(a, b) CORVANE_UNITY_JOIN2(a, b)
#define kLog CORVANE_UNITY_JOIN(kLog, CORVANE_UNITY_ID)
#define kTarget CORVANE_UNITY_JOIN(kTarget, CORVANE_UNITY_ID)]])
set(_CORVANE_UNITY_AFTER [[
#undef kLog
#undef kTarget]])

# Files compiled on their own: each keeps to itself a name (a helper, a
# constant, a row type) that another file of its target also keeps to itself.
set(_CORVANE_UNITY_ALONE
  cli/mcp/commands.cpp
  src/audio/capture/pipeline_flush.cpp
  src/audio/capture/vad/continuous.cpp
  src/audio/persistence/rebuild.cpp
  src/audio/recordings/commands.cpp
  src/audio/session/runtime_errors.cpp
  src/audio/session/shutdown.cpp
  src/gateway/extract.cpp
  src/gateway/http.cpp
  src/gateway/routes/recording.cpp
  src/gateway/routes/summaries.cpp
  src/gateway/snapshot.cpp
  src/imports/batch_run.cpp
  src/parakeet_engine/download.cpp
  src/speakers/persist.cpp
  src/speakers/user_edits.cpp
  src/summary/llm/model_lists.cpp
  src/summary/llm/model_manager.cpp
  src/summary/processor.cpp
  src/summary/service.cpp
  src/whisper_engine/context.cpp
  src/whisper_engine/huggingface.cpp
  tests/app/records_test.cpp
  tests/audio_capture/mixer_test.cpp
  tests/audio_capture/pipeline_test.cpp
  tests/audio_capture/pulse_conversation_test.cpp
  tests/audio_capture/pulse_start_test.cpp
  tests/audio_capture/speech_test.cpp
  tests/audio_capture/stall_test.cpp
  tests/audio_capture/pulse_stall_test.cpp
  tests/config/commands_test.cpp
  tests/parakeet_engine/commands_test.cpp
  tests/parakeet_engine/download_test.cpp
  tests/recordings/retention_transfer_test.cpp
  tests/summary/template_commands_test.cpp)

# Targets compiled file by file: their files name `json`, a namespace `test`
# or a `Screen` each in a way of their own.
set(_CORVANE_UNITY_OFF test_audio_persistence test_audio_session test_jobs test_shell)

# corvane_unity_names(<directory>)
#
# Gives every target made in <directory> and below it the per-file log names,
# and compiles the files and targets listed above on their own.
function(corvane_unity_names dir)
  if(NOT CORVANE_UNITY_BUILD)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target IN_LIST _CORVANE_UNITY_OFF)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    elseif(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "${_CORVANE_UNITY_BEFORE}"
                                                 UNITY_BUILD_CODE_AFTER_INCLUDE "${_CORVANE_UNITY_AFTER}")
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE absolute)
        cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE path)
        if(path IN_LIST _CORVANE_UNITY_ALONE)
          set_source_files_properties(${absolute} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    corvane_unity_names(${subdirectory})
  endforeach()
endfunction()
