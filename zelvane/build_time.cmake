# Writes the header that holds the time the program was built, UTC. Run by the build whenever a
# part of the program changed, so the text is the time of the build that made the binary.
#   cmake -DOUT=<header> -P build_time.cmake
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}" "#define ZELVANE_BUILD_TIME \"${now}\"\n")
