// Stored uploads: the simulator decrypts e_* values with the standin key it serves, and its
// request log masks card data and hides secrets, decrypted values included.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kbase/codec.hpp"
#include "test_client.h"

namespace paysim::test {
namespace {

const char kAccount[] = "4111111111111111";
const char kTrack[] = ";4111111111111111=29121011234567890?";
const char kCv[] = "737";

std::string b64(const std::vector<uint8_t>& bytes) { return k::base64_encode(bytes); }

// The client side of the stored record, written here with OpenSSL from the record's format:
// RSA-OAEP (SHA-1) of the 32-byte key, and base64 of IV and AES-256-CBC ciphertext per value.
class Sealer {
 public:
  explicit Sealer(const std::string& public_pem) : key_(32) {
    BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
    pub_ = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    RAND_bytes(key_.data(), static_cast<int>(key_.size()));
  }
  ~Sealer() { EVP_PKEY_free(pub_); }
  bool ok() const { return pub_ != nullptr; }

  std::string wrap(const std::string& id) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub_, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_encrypt(ctx, nullptr, &n, key_.data(), key_.size());
    std::vector<uint8_t> out(n);
    EVP_PKEY_encrypt(ctx, out.data(), &n, key_.data(), key_.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return "VEILSTRAND|" + id + "|" + b64(out);
  }

  std::string seal(const std::string& clear) const {
    std::vector<uint8_t> out(16 + clear.size() + 16);
    RAND_bytes(out.data(), 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_.data(), out.data());
    EVP_EncryptUpdate(ctx, out.data() + 16, &n1, reinterpret_cast<const uint8_t*>(clear.data()),
                      static_cast<int>(clear.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 16 + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16 + static_cast<size_t>(n1 + n2));
    return b64(out);
  }

 private:
  EVP_PKEY* pub_ = nullptr;
  std::vector<uint8_t> key_;
};

nlohmann::json log_line_of(Server& server, const std::string& id) {
  server.flush_log();
  std::ifstream in(server.log_file());
  nlohmann::json found;
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("id", "") == id) found = j;
  }
  return found;
}

std::string whole_log(Server& server) {
  server.flush_log();
  std::ifstream in(server.log_file());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Upload : public testing::Test {
 protected:
  void SetUp() override {
    shared_server().set_scenario(Scenario{});
    client_ = connect_to(shared_server());
    ASSERT_TRUE(client_->wait_connected()) << client_->error();
    Frame key;
    ASSERT_TRUE(client_->call({{"action", "admin"},
                               {"admin", "veilstrandprovision"},
                               {"veilstrandprovision", "standinkey"},
                               {"keytype", "rsa-aes"}},
                              &key));
    key_id_ = key.get("id");
    sealer_ = std::make_unique<Sealer>(key.get("key"));
    ASSERT_TRUE(sealer_->ok());
  }
  // Sends an upload and returns the request as the server recorded it.
  Request upload(const std::string& id, const Pairs& pairs, Frame* reply) {
    client_->send(id, pairs);
    EXPECT_TRUE(client_->next(reply));
    EXPECT_EQ(reply->id, id);
    for (const Request& r : shared_server().requests())
      if (r.identifier == id) return r;
    ADD_FAILURE() << "request " << id << " not recorded";
    return {};
  }
  std::unique_ptr<Client> client_;
  std::unique_ptr<Sealer> sealer_;
  std::string key_id_;
};

TEST_F(Upload, EncryptedValuesAreDecryptedWithTheServedKey) {
  Pairs req = {{"action", "sale"},
               {"amount", "25.00"},
               {"e_account", sealer_->seal(kAccount)},
               {"e_trackdata", sealer_->seal(kTrack)},
               {"e_cv", sealer_->seal(kCv)},
               {"e_e_id", "DEVICE-PROTECTED-DATA"},
               {"e_id", sealer_->wrap(key_id_)},
               {"standin", "yes"},
               {"standin_auth_ts", "1700000000"},
               {"username", "clerk"},
               {"password", "secret"},
               {"timeout", "30"}};
  Frame reply;
  Request got = upload("up-1", req, &reply);
  EXPECT_EQ(reply.get("code"), "AUTH");
  EXPECT_EQ(reply.get("cardtype"), "VISA") << "typed from the decrypted account";
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.decrypted["e_account"], kAccount);
  EXPECT_EQ(got.decrypted["e_trackdata"], kTrack);
  EXPECT_EQ(got.decrypted["e_cv"], kCv);
  EXPECT_EQ(got.decrypted.count("e_e_id"), 0u) << "a device's own wrap is not ours to open";

  nlohmann::json line = log_line_of(shared_server(), "up-1");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["decrypted"]["e_account"], "411111******1111");
  EXPECT_EQ(line["request"]["amount"], "25.00");
  std::string log = whole_log(shared_server());
  EXPECT_EQ(log.find(kAccount), std::string::npos);
  EXPECT_EQ(log.find("=29121011234567890"), std::string::npos);
  EXPECT_EQ(log.find("\"737\""), std::string::npos);
  EXPECT_EQ(log.find("\"secret\""), std::string::npos);
}

TEST_F(Upload, UnreadableWrapsAreReportedAndStillAnswered) {
  std::string sealed = sealer_->seal(kAccount);
  // A 16-digit account fills one block, so the second block is all padding; a changed byte in
  // the first ciphertext block changes a padding byte, which decryption must refuse.
  std::string tampered = sealed;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string e_id;
    std::string e_account;
    const char* error_part;
  } cases[] = {
      {"other key id", sealer_->wrap("not-" + key_id_), sealed, "not the served key"},
      {"not base64", "VEILSTRAND|" + key_id_ + "|@@@@", sealed, "base64"},
      {"no key id", "VEILSTRAND|", sealed, "key id"},
      {"tampered value", sealer_->wrap(key_id_), tampered, "e_account"},
      {"value not base64", sealer_->wrap(key_id_), "%%%", "e_account"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame reply;
    Request got = upload("bad-" + std::to_string(++n),
                         {{"action", "sale"}, {"amount", "1.00"}, {"e_id", c.e_id},
                          {"e_account", c.e_account}, {"standin", "yes"}},
                         &reply);
    EXPECT_EQ(reply.get("code"), "AUTH");
    EXPECT_NE(got.error.find(c.error_part), std::string::npos) << got.error;
    EXPECT_TRUE(got.decrypted["e_account"].empty());
  }
}

TEST(RequestLogMasking, CardDataMaskedAndSecretsHidden) {
  Server& server = shared_server();
  server.set_scenario(Scenario{});
  auto client = connect_to(server);
  ASSERT_TRUE(client->wait_connected());
  Frame f;
  client->send("mask-1", {{"action", "sale"},
                          {"amount", "7.50"},
                          {"account", kAccount},
                          {"trackdata", kTrack},
                          {"expdate", "1229"},
                          {"cv", kCv},
                          {"cardholdername", "JANE DOE"},
                          {"password", "secret"},
                          {"username", "clerk"},
                          {"h_groupid", "7"}});
  ASSERT_TRUE(client->next(&f));
  nlohmann::json line = log_line_of(server, "mask-1");
  ASSERT_FALSE(line.is_null());
  struct Case {
    const char* key;
    const char* logged;
  } cases[] = {
      {"account", "411111******1111"}, {"trackdata", "<hidden 36>"}, {"expdate", "<hidden 4>"},
      {"cv", "<hidden 3>"},            {"cardholdername", "<hidden 8>"},
      {"password", "<hidden 6>"},      {"amount", "7.50"},          {"username", "clerk"},
      {"h_groupid", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(line["request"][c.key], c.logged);
  }
  EXPECT_EQ(line["code"], "AUTH");
  EXPECT_FALSE(line["time"].get<std::string>().empty());
}

// Values the log shows are JSON-escaped whatever bytes they hold: each line stays one line that
// parses, with the values as sent (bytes that are not UTF-8 replaced).
TEST(RequestLogMasking, ShownValuesOfAnyBytesKeepTheLineValid) {
  Server& server = shared_server();
  server.set_scenario(Scenario{});
  auto client = connect_to(server);
  ASSERT_TRUE(client->wait_connected());
  struct Case {
    const char* key;
    std::string sent;
    std::string logged;
  } cases[] = {
      {"ordernum", "say \"hi\"", "say \"hi\""},
      {"custref", "back\\slash\ttab", "back\\slash\ttab"},
      {"clerkid", "two\nlines", "two\nlines"},
      {"stationid", "Zo\xc3\xab", "Zo\xc3\xab"},
      {"laneid", "bad\xff", "bad\xef\xbf\xbd"},
      {"serialnum", std::string("nul\x01byte"), std::string("nul\x01byte")},
      {"sid", "del\x7f", "del\x7f"},
      {"language", "\"q", "\"q"},
      {"priority", "a\\", "a\\"},
  };
  Pairs req = {{"action", "sale"}, {"amount", "1.00"}};
  for (const Case& c : cases) req.emplace_back(c.key, c.sent);
  Frame f;
  client->send("escape-1", req);
  ASSERT_TRUE(client->next(&f));
  nlohmann::json line = log_line_of(server, "escape-1");
  ASSERT_FALSE(line.is_null()) << "no parsable line for the request";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(line["request"][c.key], c.logged);
  }
}

}  // namespace
}  // namespace paysim::test
