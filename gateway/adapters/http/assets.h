// The dashboard's files, embedded in the binary at build time (generated
// from gateway/web by cmake/embed_assets.cmake).
#pragma once

#include <cstddef>
#include <vector>

namespace gw::http {

struct Asset {
  const char* path;          // URL path: "/", "/app.js", "/uplot.js", ...
  const char* contentType;   // "text/html; charset=utf-8", ...
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file (the front-end library's only when the build found it).
const std::vector<Asset>& assets();

}  // namespace gw::http
