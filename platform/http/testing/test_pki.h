// A certificate authority and a server certificate made at test time, so no
// key is ever committed: the CA signs a certificate for 127.0.0.1 and
// "localhost", valid from an hour ago for a day. Clients trust the CA through
// their CA-file setting; verification stays on.
//
//   auto pki = http::testing::make_test_pki();
//   write(ca_path, pki->ca_certificate_pem);
#pragma once

#include <string>

#include "common/error.h"

namespace orvena::http::testing {

struct TestPki {
  std::string ca_certificate_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};

Expected<TestPki> make_test_pki();

}  // namespace orvena::http::testing
