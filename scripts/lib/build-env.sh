# shellcheck shell=sh
# Sourced by scripts/build and scripts/test. ccache (which CMake picks up
# where installed) keeps its cache outside the clone: paths inside the clone
# hash alike wherever it sits, and precompiled headers may be reused.
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# The plain and the sanitizer build together outgrow ccache's default 5 GB,
# which then evicts what the next run needs.
CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export CCACHE_BASEDIR CCACHE_SLOPPINESS CCACHE_MAXSIZE
BUILD_DIR=${BUILD_DIR:-build}
