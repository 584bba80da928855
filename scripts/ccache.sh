# Sourced by the build scripts: LAUNCHER is ccache when it is installed, which keeps rebuilds of
# unchanged files cheap, also across clones of the tree.
LAUNCHER=""
if command -v ccache >/dev/null; then
  LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
  # Debug info would otherwise tie every cached object to the directory of the clone.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  # The precompiled headers: ccache hashes the header itself instead of refusing to cache.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
fi
