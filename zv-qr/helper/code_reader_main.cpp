// zv-code-reader: the program's code reader in a process of its own (zv-qr/contained.h). It
// answers the requests arriving on its standard input, on the same socket as its output, until
// the program closes it.

#include "zv-qr/contained.h"
#include "zv-qr/passes.h"

int main() { return zv::qr::serve_code_reader(0, zv::qr::read_plane_codes); }
