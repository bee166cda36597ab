# The compiler's warnings, and those of them that stop the build.
#
# -Wmismatched-new-delete: g++ 12 false positive on every Asio coroutine frame.
add_compile_options(-Wall -Wextra -Wno-unused-parameter $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
# A switch over an enumeration lists every value (the kind switches have no `default:`, which
# scripts/check_kind_switches.py checks), so a new kind stops the build wherever it is not handled.
add_compile_options(-Werror=switch)

# Errors: the warnings the compiler gives from what the code says, whatever the optimiser makes of
# it, of which the tree (the daemon, its tools, tests and benchmarks, in the normal and the
# sanitizer build) has none.
set(VELK_WARNINGS_AS_ERRORS
  # a value computed or a variable set and never used, a result the callee says must be read
  unused-variable unused-but-set-variable unused-but-set-parameter unused-value unused-label
  unused-local-typedefs unused-result
  # an expression that does not say what it looks like
  address bool-compare bool-operation char-subscripts comment empty-body enum-compare
  int-in-bool-context logical-not-parentheses misleading-indentation parentheses sequence-point
  tautological-compare type-limits sign-compare implicit-fallthrough ignored-qualifiers
  return-type format
  # sizes and memory functions called on the wrong thing, a function cast to a type it cannot be
  # called as
  sizeof-pointer-div sizeof-pointer-memaccess memset-elt-size memset-transposed-args class-memaccess
  cast-function-type
  # C++: members initialised out of order, a delete through a base without a virtual destructor,
  # copies and moves that do other than they seem, a loop variable copied, a caught exception
  # sliced, a list's array gone after the statement, a reference to a local returned, what the
  # language deprecates (`this` captured by `[=]`)
  reorder delete-non-virtual-dtor deprecated-copy virtual-move-assign pessimizing-move redundant-move
  range-loop-construct catch-value init-list-lifetime return-local-addr deprecated)
# C++ sources only: several of these are C++'s own (the two C files compile clean of the rest).
foreach(warning ${VELK_WARNINGS_AS_ERRORS})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror=${warning}>)
endforeach()
# -Wparentheses brings -Wdangling-else with it, which stays a warning (below).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-error=dangling-else>)
# Left as warnings:
# - the ones g++ 12 gives from the optimiser's view of inlined code, where it reports faults that
#   cannot happen, in code no change near them touched (a std::optional moved, a string built):
#   maybe-uninitialized (12 in the sanitizer build), array-bounds (2 and 3), and their kin that the
#   tree has none of today: uninitialized, stringop-overflow, stringop-overread,
#   stringop-truncation, restrict, free-nonheap-object, use-after-free, dangling-pointer, nonnull;
# - dangling-else (17 in tests: a GoogleTest assertion, itself an if-else, as an `if`'s body),
#   missing-field-initializers (75: aggregates whose last members keep their defaults on purpose)
#   and unused-function (2: declarations a test names only in unevaluated operands);
# - deprecated-declarations: it tells an interface's age in a dependency, not a fault here.
