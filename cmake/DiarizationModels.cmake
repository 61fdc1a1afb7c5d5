# Speaker diarization models shipped with the program.
#
# No models come with the source tree. A packager who has them configures
# with -DCORVANE_DIARIZATION_MODELS_DIR=<folder>, a folder holding the six
# model files the speaker service loads. The build then copies them into
# <build>/resources/models/diarization with a manifest.json of their sizes
# and SHA-256 digests made at build time, and `cmake --install` puts that
# folder into <prefix>/share/corvane-pro/resources/models/diarization. At
# start the program checks them against the manifest and installs them into
# models/diarization of the user's data folder.
#
# Included, the file defines corvane_ship_diarization_models(); run as a
# script (cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -P this file) it does the
# copy and writes the manifest.

set(CORVANE_DIARIZATION_MODEL_FILES
    segmentation-3.0-fp16.onnx wespeaker-resnet34-LM.onnx plda.npz xvec_transform.npz wespeaker-backbone.onnx
    wespeaker-fc.npz)
# Bumped when the manifest's meaning changes; a new model set already shows
# in the listed sizes and digests.
set(CORVANE_DIARIZATION_MANIFEST_VERSION 1)

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT SOURCE_DIR OR NOT OUTPUT_DIR)
    message(FATAL_ERROR "DiarizationModels.cmake: SOURCE_DIR and OUTPUT_DIR are required")
  endif()
  file(MAKE_DIRECTORY "${OUTPUT_DIR}")
  set(entries "")
  foreach(name IN LISTS CORVANE_DIARIZATION_MODEL_FILES)
    set(src "${SOURCE_DIR}/${name}")
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "speaker model file ${name} is missing from ${SOURCE_DIR}")
    endif()
    file(SIZE "${src}" size)
    file(SHA256 "${src}" digest)
    file(COPY_FILE "${src}" "${OUTPUT_DIR}/${name}" ONLY_IF_DIFFERENT)
    if(entries)
      string(APPEND entries ",\n")
    endif()
    string(APPEND entries
           "    {\n      \"name\": \"${name}\",\n      \"size_bytes\": ${size},\n      \"sha256\": \"${digest}\"\n    }")
  endforeach()
  # Written last and whole: a manifest only ever describes copied files.
  file(WRITE "${OUTPUT_DIR}/.manifest.json.tmp"
       "{\n  \"version\": ${CORVANE_DIARIZATION_MANIFEST_VERSION},\n  \"files\": [\n${entries}\n  ]\n}")
  file(RENAME "${OUTPUT_DIR}/.manifest.json.tmp" "${OUTPUT_DIR}/manifest.json")
  return()
endif()

set(CORVANE_DIARIZATION_MODELS_DIR "" CACHE PATH
    "A folder of speaker diarization model files to ship with the program (none when empty)")

function(corvane_ship_diarization_models)
  if(NOT CORVANE_DIARIZATION_MODELS_DIR)
    return()
  endif()
  get_filename_component(models "${CORVANE_DIARIZATION_MODELS_DIR}" ABSOLUTE)
  set(missing "")
  set(sources "")
  set(outputs "")
  set(out "${CMAKE_BINARY_DIR}/resources/models/diarization")
  foreach(name IN LISTS CORVANE_DIARIZATION_MODEL_FILES)
    if(NOT EXISTS "${models}/${name}")
      list(APPEND missing ${name})
    endif()
    list(APPEND sources "${models}/${name}")
    list(APPEND outputs "${out}/${name}")
  endforeach()
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    message(FATAL_ERROR "CORVANE_DIARIZATION_MODELS_DIR (${models}) lacks ${missing}")
  endif()
  add_custom_command(
    OUTPUT "${out}/manifest.json" ${outputs}
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${models}" "-DOUTPUT_DIR=${out}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${sources} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Shipping the speaker diarization models with their manifest"
    VERBATIM)
  add_custom_target(corvane_diarization_models ALL DEPENDS "${out}/manifest.json")
  install(FILES "${out}/manifest.json" ${outputs} DESTINATION share/corvane-pro/resources/models/diarization)
  message(STATUS "Shipping speaker diarization models from ${models}")
endfunction()
