# Sanitizers apply to the whole build (libraries, programs, tests) so that
# instrumented and plain code never mix in one binary.
if(PYRLEN_SANITIZE AND PYRLEN_TSAN)
  message(FATAL_ERROR "PYRLEN_SANITIZE and PYRLEN_TSAN cannot be combined; use two build trees")
endif()
if(PYRLEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PYRLEN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
