#pragma once

#include <string>

namespace velk::http {

// Empty once libcurl is loaded, else the loader's reason it could not be. The first call of any
// libcurl function, this one included, loads it; a program without it runs on and each request
// fails with this text.
const std::string& curl_load_failure();

}  // namespace velk::http
