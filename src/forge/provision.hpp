#pragma once
// forgejo provision: per-slot forge accounts, fresh API tokens and write
// access to repositories, through the forge's administration API.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace tolvex {
struct Env;
class Clock;
}  // namespace tolvex

namespace tolvex::forge {

struct ForgejoProvisionOptions {
  std::string host;
  std::string adminToken;
  std::vector<std::string> slots;
  std::string agent;
  std::string op;  // --operator
  std::vector<std::string> repos;
  std::string emailDomain;
  std::string format;
  bool save = false;
};

// Keys of the JSON output are exactly these field names.
struct ForgejoProvisionResult {
  std::string Slot;
  std::string Username;
  std::string Token;
  bool Created = false;
};

// A password of 32 characters from [a-zA-Z0-9], drawn from the operating
// system's cryptographic random source.
Result<std::string> randomPassword();

// The forge's administration API as the provisioning needs it. Every request
// carries Content-Type and Accept "application/json"; transport failures are
// returned as they are; other statuses become the error texts of each call.
class ForgejoAdminClient {
 public:
  ForgejoAdminClient(std::string baseUrl, std::string adminToken, HttpClient& http, Clock& clock);

  struct Reply {
    std::string body;
    int status = 0;
  };
  // With the admin token ("Authorization: token ...").
  Result<Reply> do_(const std::string& method, std::string_view path, const std::string& body = "");
  // With basic authentication and no token header.
  Result<Reply> doBasicAuth(const std::string& method, std::string_view path,
                            const std::string& user, const std::string& password,
                            const std::string& body = "");

  Result<bool> userExists(const std::string& user);
  Status createUser(const std::string& user, const std::string& email);
  Status setPassword(const std::string& user, const std::string& password);
  Result<std::string> generateToken(const std::string& user, const std::string& password);
  Status addCollaborator(const std::string& owner, const std::string& repo,
                         const std::string& user);

 private:
  Result<Reply> send(HttpRequest request, std::string_view path);

  std::string baseUrl_;
  std::string adminToken_;
  HttpClient* http_;
  Clock* clock_;
};

using forgejoAdminClient = ForgejoAdminClient;

// Runs the command; results go to env.out only when every slot succeeded.
Status runForgejoProvision(const ForgejoProvisionOptions& options, Env& env);

}  // namespace tolvex::forge
