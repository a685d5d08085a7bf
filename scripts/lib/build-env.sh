# shellcheck shell=sh
# Sourced by scripts/build and scripts/test. ccache (which CMake picks up
# where installed) keeps its cache outside the clone: paths inside the clone
# hash alike wherever it sits, and precompiled headers may be reused.
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_BASEDIR CCACHE_SLOPPINESS
BUILD_DIR=${BUILD_DIR:-build}
