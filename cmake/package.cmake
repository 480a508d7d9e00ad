# The Debian package that `make package` builds (CPack).
