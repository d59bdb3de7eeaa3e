// An Xvfb of one test's own, for what must not touch the session's display
// (killing the server under a running client). Started with -displayfd, so
// it picks a free display number; kill() ends it at once.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

class PrivateXServer {
 public:
  // `withoutExtensions`: names Xvfb leaves out ("-extension NAME"), e.g.
  // "MIT-SCREEN-SAVER".
  explicit PrivateXServer(const std::vector<std::string>& withoutExtensions = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":<n>"
  const std::string& display() const { return display_; }
  // SIGKILL, then reaped.
  void kill();

 private:
  int pid_ = 0;
  std::string display_;
};

}  // namespace qv::test
