# Python modules of the benchmarks, found through KEZ_PKGS, which the
# benchmark program sets to the folder that holds this package.
