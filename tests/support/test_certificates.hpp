#pragma once
// A certificate authority of the test's own and a server certificate it
// signs for 127.0.0.1, made by the openssl program, for https on loopback.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zentaro::testing {

struct TestCertificates {
  std::filesystem::path ca;    // the authority's certificate (PEM): what a client is to trust
  std::filesystem::path cert;  // the server's certificate, signed by the authority
  std::filesystem::path key;   // the server's private key
};

inline TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto at = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                    << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                    << "extendedKeyUsage=serverAuth\n";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string steps[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + at("ca.key") + " -out " + at("ca.pem") +
          " -subj '/CN=ZentaroGPT test authority' -days 2 -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign" + quiet,
      "openssl req -newkey rsa:2048 -nodes -keyout " + at("server.key") + " -out " + at("server.csr") +
          " -subj '/CN=127.0.0.1'" + quiet,
      "openssl x509 -req -in " + at("server.csr") + " -CA " + at("ca.pem") + " -CAkey " + at("ca.key") +
          " -CAcreateserial -out " + at("server.pem") + " -days 2 -extfile " + at("server.ext") + quiet,
  };
  for (const auto& step : steps) EXPECT_EQ(std::system(step.c_str()), 0) << step;
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

}  // namespace zentaro::testing
