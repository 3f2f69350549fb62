# One interface target carries the warning flags, so every target of ours gets
# the same set and CI can turn them into errors in one place.
add_library(pyrlen_warnings INTERFACE)
target_compile_options(pyrlen_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(PYRLEN_WERROR)
  target_compile_options(pyrlen_warnings INTERFACE -Werror)
endif()
