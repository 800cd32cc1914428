# Writes version.h into the build tree at configure time: the project version,
# and the git revision when the sources are a git checkout (empty otherwise, as
# in a source tarball). A commit made later shows after the next configure.
set(POP3_REVISION "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE POP3_REVISION
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0)
    set(POP3_REVISION "")
  endif()
  if(POP3_REVISION)
    execute_process(COMMAND "${GIT_EXECUTABLE}" status --porcelain --untracked-files=no
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE git_changes ERROR_QUIET)
    if(git_changes)
      string(APPEND POP3_REVISION "-modified")
    endif()
  endif()
endif()
set(POP3_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in" "${POP3_GENERATED_DIR}/startup/version.h" @ONLY)
