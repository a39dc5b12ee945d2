#include "tests/support/certificates.hpp"

#include "tests/support/command.hpp"

namespace tarnik::test_support {

TestCertificate make_test_certificate(const std::string& common_name) {
  TempDir dir;
  std::string key = (dir.path / "key.pem").string(), pem = (dir.path / "cert.pem").string(),
              der = (dir.path / "cert.der").string();
  command_output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj '/CN=" +
                 common_name + "' -keyout '" + key + "' -out '" + pem + "' 2>/dev/null");
  command_output("openssl x509 -in '" + pem + "' -outform DER -out '" + der + "'");
  auto text = [](const std::string& path) {
    Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
  };
  return {text(pem), read_file(der), text(key)};
}

}  // namespace tarnik::test_support
