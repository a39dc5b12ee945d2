#include "tests/support/certificates.hpp"

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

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

std::string python_base64(std::span<const std::uint8_t> bytes, Base64Form form, const std::string& label) {
  static constexpr char kScript[] =
      "import base64, sys, textwrap\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "plain = base64.b64encode(data).decode()\n"
      "if sys.argv[2] == 'plain': out = plain\n"
      "elif sys.argv[2] == 'crlf': out = base64.encodebytes(data).decode().replace('\\n', '\\r\\n')\n"
      "else: out = '-----BEGIN %s-----\\n%s\\n-----END %s-----' % "
      "(sys.argv[3], '\\n'.join(textwrap.wrap(plain, 64)), sys.argv[3])\n"
      "sys.stdout.write(out)\n";
  TempDir dir;
  write_file(dir.path / "in", bytes);
  write_file(dir.path / "encode.py", std::span(reinterpret_cast<const std::uint8_t*>(kScript), sizeof kScript - 1));
  const char* name = form == Base64Form::Plain ? "plain" : form == Base64Form::CrLf ? "crlf" : "armour";
  return command_output("/usr/bin/python3 '" + (dir.path / "encode.py").string() + "' '" + (dir.path / "in").string() +
                        "' " + name + " '" + label + "'");
}

}  // namespace tarnik::test_support
