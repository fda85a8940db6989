# Shared by the scripts in this folder (sourced, not run).

# Ninja for a new build directory; an existing one keeps its generator.
generator() { [[ -f $1/CMakeCache.txt ]] || echo "-G Ninja"; }
