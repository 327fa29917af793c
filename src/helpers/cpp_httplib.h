// cpp-httplib as this project uses it. Debian's cpp-httplib is a compiled
// library built with OpenSSL, zlib and brotli support; every translation
// unit that uses it must see the same switches (and so the same class
// layouts) as the library. Include this header instead of <httplib.h>; the
// targets that include it link the library through pkg-config (cpp-httplib).
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>
