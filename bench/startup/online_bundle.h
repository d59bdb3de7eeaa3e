// The bundle as the start-up benchmarks start it: the shipped one offline
// (its feed host is never looked up); online, a copy (the program and its
// assets copied, its libraries linked) whose configuration names a loopback
// TLS feed of the benchmark's own with a certificate the bundle refuses, as
// a feed it cannot trust: the handshake and the CA store are paid, nothing
// is fetched.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/startup/start_conditions.h"
#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"

namespace qv::bench {

enum class Feed { offline, online };

inline const char* nameOf(Feed feed) { return feed == Feed::offline ? "offline" : "online"; }

class OnlineBundle {
 public:
  OnlineBundle() {
    namespace fs = std::filesystem;
    const fs::path original = fs::path(kBundle).parent_path();
    const fs::path copy = dir_.file("bundle");
    fs::create_directories(copy);
    fs::copy_file(original / "quillvane", copy / "quillvane");
    fs::create_directory_symlink(original / "lib", copy / "lib");
    fs::copy(original / "data", copy / "data", fs::copy_options::recursive);
    const fs::path common = copy / "data" / "assets" / "config" / "common.json";
    nlohmann::json config = nlohmann::json::parse(std::ifstream(common));
    config["appcastUrl"] = feed_.baseUrl() + "/appcast.xml";
    std::ofstream(common, std::ios::trunc) << config.dump(2);
    program_ = (copy / "quillvane").string();
  }
  const std::string& program() const { return program_; }

 private:
  qv::test::TempDir dir_;
  qv::test::FakeHttpServer feed_{qv::test::FakeHttpServer::Transport::kSelfSignedTls};
  std::string program_;
};

// The program to start for `feed`; the online copy is made at the first ask.
inline const std::string& bundleFor(Feed feed) {
  if (feed == Feed::offline) return kBundle;
  static const OnlineBundle online;
  return online.program();
}

}  // namespace qv::bench
