# JUCE 7.0.5's VST3 wrapper copies each bus's channel mapping, which holds a std::vector, in every
# process() call (setUpInputChannels in juce_VST3Common.h): a heap allocation and a free on the
# audio thread per block. The VST3 target compiles a copy of that header, made here in the build
# tree, in which the copy is a reference. Configuring stops if the line is not there exactly once,
# so that a JUCE which changed it is looked at again rather than built as it is.

set (_vorlix_stock_header "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/juce_VST3Common.h")
set (_vorlix_patched_root "${CMAKE_BINARY_DIR}/patched-juce")
set (_vorlix_patched_header "${_vorlix_patched_root}/juce_audio_processors/format_types/juce_VST3Common.h")
set (_vorlix_copy_line "const auto mapping = map[busIndex];")
set (_vorlix_reference_line "const auto& mapping = map[busIndex];")

file (READ "${_vorlix_stock_header}" _vorlix_text)
string (FIND "${_vorlix_text}" "${_vorlix_copy_line}" _vorlix_first)
string (FIND "${_vorlix_text}" "${_vorlix_copy_line}" _vorlix_last REVERSE)

if (_vorlix_first EQUAL -1 OR NOT _vorlix_first EQUAL _vorlix_last)
    message (FATAL_ERROR
        "${_vorlix_stock_header} does not contain the line\n"
        "    ${_vorlix_copy_line}\n"
        "exactly once, so the VST3 wrapper's per-block allocation cannot be removed as it is in "
        "cmake/PatchedJuceVst3.cmake. Check whether this JUCE still copies the channel mapping in "
        "setUpInputChannels and update or drop the substitution.")
endif()

string (REPLACE "${_vorlix_copy_line}" "${_vorlix_reference_line}" _vorlix_text "${_vorlix_text}")

# Written only when it changes, so that a reconfigure does not rebuild the wrapper.
set (_vorlix_current "")
if (EXISTS "${_vorlix_patched_header}")
    file (READ "${_vorlix_patched_header}" _vorlix_current)
endif()
if (NOT _vorlix_current STREQUAL _vorlix_text)
    file (WRITE "${_vorlix_patched_header}" "${_vorlix_text}")
endif()
set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_vorlix_stock_header}")

# The wrapper includes the header as <juce_audio_processors/format_types/juce_VST3Common.h>; this
# directory comes before the framework's in the VST3 target's search path. The hosting library
# keeps the stock header, which it includes from its own directory.
target_include_directories (VorLIX_VST3 SYSTEM BEFORE PRIVATE "${_vorlix_patched_root}")
