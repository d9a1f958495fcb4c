# The warning set for our own targets. Warnings are errors when the build is configured with
# CMAKE_COMPILE_WARNING_AS_ERROR=ON (scripts/test does); third-party headers come in as SYSTEM.
function(vellora_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
        -Wimplicit-fallthrough -Wformat=2)
endfunction()
