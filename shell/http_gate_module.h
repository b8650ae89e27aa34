#pragma once
// The page-test transport's module, zv-http-gate.so: the HTTP server of http_gate.h over
// cpp-httplib (module/http_gate_module.cpp), which links OpenSSL, Brotli and zlib. Linked into
// the program, those cost their loading at every start, and only the page tests ever serve
// pages over loopback (http_gate.cpp loads it when they ask). The module is built from this
// tree by the same build as the program, so the interface of http_gate.h crosses as it is; the
// interface number guards against a module left from another build.

#include <cstddef>

#include "shell/http_gate.h"

extern "C" {

// A new server with the limits given, reporting to `host` (which outlives it); null, with the
// reason in `error` (`error_size` bytes, ended by a zero byte), when it cannot be made, a module
// of another interface included.
using ZvHttpGateOpen = zv::shell::HttpGate* (*)(int interface, const zv::shell::HttpLimits* limits,
                                                zv::shell::HttpGateHost* host, char* error,
                                                std::size_t error_size);
}

namespace zv::shell {

// The module's file name, the name of its one entry point (a ZvHttpGateOpen), and the interface
// both sides are built with; it changes whenever http_gate.h's classes do.
inline constexpr const char* kHttpGateModuleName = "zv-http-gate.so";
inline constexpr const char* kHttpGateEntryName = "zv_http_gate_open";
inline constexpr int kHttpGateInterface = 1;

}  // namespace zv::shell
