// The command-line administration client: with a command word the executable
// calls the management API of the daemon on the same host and prints a
// verdict or the JSON answer.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class ZorbelConfiguration;
struct CurlHandles;

class AdminClient {
 public:
  // Receives each output line without its newline.
  using Output = std::function<void(std::string_view line)>;

  // Talks to http://<host>:<port>. The default output prints to standard
  // output.
  AdminClient(std::string host, int port, Output output = {});

  // Obtains the access token with the client credentials; prints "Failed"
  // when none is obtained (later requests then go out without a valid token).
  bool requestToken(const std::string& clientId, const std::string& clientSecret);

  // True when the transfer completed with a 2xx status.
  bool makeGETHTTPRequest(const std::string& url, const std::set<std::string>& headers,
                          std::string& response, long& status);
  bool makeHTTPRequest(const std::string& method, const std::string& url,
                       const std::set<std::string>& headers, const std::string& body,
                       std::string& response, long& status, bool json);

  // Runs one command word with its operands (args[0] is the word). Returns
  // false when the word is none of the nine; prints the usage line when the
  // operand count is wrong.
  bool runCommand(const std::vector<std::string>& args);
  // The process exit status the last command calls for: 0 when it did what
  // it was asked, 1 when its request failed (no daemon, a refused token, an
  // answer other than 200), 2 for a usage error.
  int exitStatus() const { return exitStatus_; }

  // HTTPS towards a daemon whose API has "api.tls_cert": the certificate is
  // verified against caFile ("api.tls_ca"; empty: the system's trust
  // store) and must carry serverName ("api.tls_server_name"; empty: the
  // host called). Verification is never turned off.
  struct Tls {
    bool on = false;
    std::string caFile;
    std::string serverName;
  };
  void setTls(Tls tls) { tls_ = std::move(tls); }

  const std::string& apiAccessToken() const { return apiAccessToken_; }
  std::string url(std::string_view path) const;

 private:
  void print(std::string_view line);
  bool prepare(CurlHandles& h, const std::string& url) const;
  std::set<std::string> authHeaders() const;
  // A change command: 200 prints `success`, anything else `failure`.
  void change(const char* method, const std::string& path, const std::string& body,
              const char* success, const char* failure);
  void show(const std::string& path);

  const char* const componentName_ = "Application";
  std::string host_;
  int port_;
  Tls tls_;
  Output output_;
  std::string apiAccessToken_;
  int exitStatus_ = 0;
};

// The start-up hook: requests the token with "auth.client_id" and
// "auth.client_secret", then runs the command word against 127.0.0.1 and the
// "api.port" setting. Returns the command's exit status, or nothing when
// args[0] is none of the nine words (the token request is made either way).
// args must not be empty.
// The host the client calls for a daemon listening on apiAddress
// ("api.address"): the IPv4 loopback for a wildcard, else that address.
std::string clientHostFor(const std::string& apiAddress);

std::optional<int> runClientCommand(const std::vector<std::string>& args, ZorbelConfiguration& config);
