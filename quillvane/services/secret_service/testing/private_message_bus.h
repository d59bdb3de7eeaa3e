// A message bus of a test's own: a dbus-daemon child with a configuration that
// activates no services at all, so nothing on it collides with the desktop's
// keyring and "start this service" requests always fail like on a machine
// without providers. Optionally the bus refuses StartServiceByName, as a
// confined sandbox does.
#pragma once

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/run.h"
#include "base/process/child_process.h"
#include "testing/fakes/temp_dir.h"

namespace qv::secret_service::testing {

class PrivateMessageBus {
 public:
  struct Options {
    bool refuseServiceStart = false;
  };

  PrivateMessageBus() : PrivateMessageBus(Options{}) {}
  explicit PrivateMessageBus(Options options) {
    const std::string config = (directory_.path() / "bus.conf").string();
    std::ofstream(config) << configuration(options);
    daemon_.emplace(ChildProcess::start(ProcessSpec{"dbus-daemon", "--nofork", "--print-address=1",
                                                    "--config-file=" + config}));
    std::optional<std::string> address = runTask(daemon_->readLine());
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon printed no address.");
    address_ = *address;
  }

  const std::string& address() const { return address_; }

 private:
  std::string configuration(const Options& options) const {
    std::string refusal;
    if (options.refuseServiceStart) {
      refusal = R"(<deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus")"
                R"( send_member="StartServiceByName"/>)";
    }
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN")"
           R"( "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">)"
           "<busconfig><type>session</type>"
           "<listen>unix:path=" +
           (directory_.path() / "bus").string() +
           "</listen><auth>EXTERNAL</auth>"
           R"(<policy context="default"><allow send_destination="*" eavesdrop="true"/>)"
           R"(<allow eavesdrop="true"/><allow own="*"/>)" +
           refusal + "</policy></busconfig>";
  }

  qv::test::TempDir directory_;
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

}  // namespace qv::secret_service::testing
