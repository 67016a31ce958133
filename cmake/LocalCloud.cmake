# The cloud origin compiled into the program, and the local cloud stand-in (tools/local_cloud) with the
# development certificate it serves.
#
# Release builds talk to NUVRA_CLOUD_ORIGIN and trust only the system's CAs. Development builds talk to
# the stand-in at https://127.0.0.1:18443, trust its certificate in addition, and let the environment
# variable NUVRA_DEV_CLOUD_ORIGIN replace the origin for one run.
#
# Include once after project(); the targets are wired at the end of the top-level directory, when the
# library, the tests and the benchmarks exist.

set(NUVRA_CLOUD_ORIGIN "https://cloud.nuvra.example" CACHE STRING
    "HTTPS origin of the cloud service compiled into release builds")
set(NUVRA_DEV_CLOUD_ORIGIN_DEFAULT "https://127.0.0.1:18443")

function(nuvra_wire_local_cloud)
  set(dir ${CMAKE_BINARY_DIR}/local_cloud)
  set(cert ${dir}/cert.pem)
  set(key ${dir}/key.pem)
  find_program(NUVRA_OPENSSL openssl REQUIRED)

  # A self-signed P-256 certificate for 127.0.0.1, made once per build tree.
  add_custom_command(
    OUTPUT ${cert} ${key}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${NUVRA_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650
            -subj /CN=nuvra-local-cloud -addext subjectAltName=IP:127.0.0.1
            -keyout ${key} -out ${cert}
    COMMENT "Generating the local cloud certificate"
    VERBATIM)
  add_custom_target(nuvra_local_cloud_cert DEPENDS ${cert} ${key})

  # The one-second 64x64 MP4 that the stand-in's finished video jobs answer.
  set(video ${dir}/sample-video.mp4)
  find_program(NUVRA_FFMPEG ffmpeg REQUIRED)
  add_custom_command(
    OUTPUT ${video}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${NUVRA_FFMPEG} -hide_banner -loglevel error -y -f lavfi -i color=c=0x3366cc:s=64x64:d=1:r=10
            -c:v libx264 -threads 1 -pix_fmt yuv420p -movflags +faststart -map_metadata -1
            -fflags +bitexact -flags:v +bitexact ${video}
    COMMENT "Generating the local cloud sample video"
    VERBATIM)
  add_custom_target(nuvra_local_cloud_video DEPENDS ${video})

  file(GLOB local_cloud_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/local_cloud/*.cpp)
  add_executable(nuvra_local_cloud ${local_cloud_sources})
  # The library for common/json_record: the stand-in reads outside JSON as the program does.
  target_link_libraries(nuvra_local_cloud PRIVATE nuvra_ai_assistant_lib)
  target_include_directories(nuvra_local_cloud PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  target_compile_definitions(nuvra_local_cloud PRIVATE
    NUVRA_LOCAL_CLOUD_CERT="${cert}" NUVRA_LOCAL_CLOUD_KEY="${key}" NUVRA_LOCAL_CLOUD_VIDEO="${video}")
  set_target_properties(nuvra_local_cloud PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_dependencies(nuvra_local_cloud nuvra_local_cloud_cert nuvra_local_cloud_video)
  nuvra_apply_warnings(nuvra_local_cloud)

  # The origin is read in one file only, so changing it rebuilds that file alone.
  set(origin_source ${PROJECT_SOURCE_DIR}/src/cloud/customer_distribution.cpp)
  if(NUVRA_DEV_BUILD)
    set_source_files_properties(${origin_source} TARGET_DIRECTORY nuvra_ai_assistant_lib PROPERTIES
      COMPILE_DEFINITIONS "NUVRA_CLOUD_ORIGIN=\"${NUVRA_DEV_CLOUD_ORIGIN_DEFAULT}\";NUVRA_DEV_CLOUD_CA_FILE=\"${cert}\""
      SKIP_PRECOMPILE_HEADERS ON)
    add_dependencies(nuvra_ai_assistant_lib nuvra_local_cloud_cert)
    # The demo run and the tests start the stand-in beside the program.
    add_dependencies(nuvra_ai_assistant nuvra_local_cloud)
  else()
    if(NOT NUVRA_CLOUD_ORIGIN MATCHES "^https://")
      message(FATAL_ERROR "NUVRA_CLOUD_ORIGIN must be an https:// origin")
    endif()
    set_source_files_properties(${origin_source} TARGET_DIRECTORY nuvra_ai_assistant_lib PROPERTIES
      COMPILE_DEFINITIONS "NUVRA_CLOUD_ORIGIN=\"${NUVRA_CLOUD_ORIGIN}\""
      SKIP_PRECOMPILE_HEADERS ON)
  endif()

  # The tests that start the stand-in (and the whole program) themselves, or serve with its certificate,
  # and the benchmark.
  foreach(target test_app test_cloud test_host test_store_manager test_copywriter test_legal test_office test_jobs test_update test_files test_designer test_finance test_browser test_visual test_library test_cache test_document test_experience test_channels cloud_bench)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE
        NUVRA_LOCAL_CLOUD_EXE="$<TARGET_FILE:nuvra_local_cloud>"
        NUVRA_LOCAL_CLOUD_CA="${cert}"
        NUVRA_LOCAL_CLOUD_KEY="${key}"
        NUVRA_ASSISTANT_EXE="$<TARGET_FILE:nuvra_ai_assistant>")
      add_dependencies(${target} nuvra_local_cloud nuvra_ai_assistant)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL nuvra_wire_local_cloud)
