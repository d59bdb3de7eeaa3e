#include "quillvane/services/secret_service/snap_connection.h"

#include <utility>
#include <vector>

#include "base/process/process_spec.h"
#include "base/process/run_process.h"

namespace qv::secret_service {
namespace {

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::optional<bool> snapIsConnectedResult(int exitCode, std::string_view standardError) {
  if (exitCode == 0) return true;
  if (exitCode == 1 && isBlank(standardError)) return false;
  return std::nullopt;
}

Task<std::optional<bool>> snapPasswordManagerConnected(std::string program) {
  std::vector<std::string> arguments{std::move(program), std::string("is-connected"),
                                     std::string("password-manager-service")};
  ProcessResult result;
  try {
    result = co_await runProcess(ProcessSpec(std::move(arguments)));
  } catch (const ProcessStartError&) {
    co_return std::nullopt;
  } catch (const ProcessIoError&) {
    co_return std::nullopt;
  }
  if (!result.exit.exitCode) co_return std::nullopt;
  co_return snapIsConnectedResult(*result.exit.exitCode, result.standardError);
}

}  // namespace qv::secret_service
