// Known answers: every step of the handshake, the transport keys, data and keepalive
// messages and the cookie reply, against vectors.json.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "wg/device/noise.h"

namespace harbrix::wg {
namespace {

using json = nlohmann::json;

// Every caller parses the file afresh, so no test sees another's JSON. EXPECT is used because
// ASSERT cannot return from a function with a result; if the file did not open, json::parse then
// throws and the test still fails.
json load_vectors() {
  std::ifstream f(HARBRIX_WG_VECTORS);
  EXPECT_TRUE(f.good()) << HARBRIX_WG_VECTORS;
  return json::parse(f);
}

// Takes two digits at a time, so an odd last digit is dropped: "abc" gives the single byte 0xab. A
// pair with no hex digit, such as "zz", makes stoi throw.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A failed parse is reported but does not stop the test, which goes on with whatever k then holds.
NoiseKey key(const std::string& h) {
  NoiseKey k;
  EXPECT_TRUE(parse_hex_key(h, k)) << h;
  return k;
}

// Reads the text as one hex number, not as bytes in wire order: "0000000a" gives 10.
uint32_t index_of(const json& v) { return uint32_t(std::stoul(v.get<std::string>(), nullptr, 16)); }

// The result points into s. With a literal, as in b("abc"), the temporary string lives only to the
// end of the full expression, so use the view within that same call.
Bytes b(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Vectors, Primitives) {
  json v = load_vectors();
  const json& p = v["primitives"];
  NoiseKey k;
  for (int i = 0; i < 32; i++) k.b[i] = uint8_t(i);
  EXPECT_EQ(hex_of(hash(b("abc"))), p["HASH('abc')"]);
  Mac16 m = mac(k, b("abc"));
  EXPECT_EQ(hex_of(m), p["MAC(key=00..1f, 'abc')"]);
  EXPECT_EQ(hex_of(hmac(k, b("abc"))), p["HMAC(key=00..1f, 'abc')"]);
  NoiseKey t1, t2, t3;
  kdf(k, b("wgvectors kdf input"), &t1, &t2, &t3);
  EXPECT_EQ(hex_of(t1), p["KDF3(key=00..1f, 'wgvectors kdf input')"][0]);
  EXPECT_EQ(hex_of(t2), p["KDF3(key=00..1f, 'wgvectors kdf input')"][1]);
  EXPECT_EQ(hex_of(t3), p["KDF3(key=00..1f, 'wgvectors kdf input')"][2]);
  // Both backends must give the same bytes for the same key, counter and additional data, so each
  // one runs the full set of checks.
  for (AeadBackend be : {AeadBackend::sodium, AeadBackend::openssl}) {
    set_aead_backend(be);
    uint8_t out[19];
    aead_seal(out, k, 0x0102030405060708ull, reinterpret_cast<const uint8_t*>("abc"), 3, b("ad"));
    EXPECT_EQ(hex_of(Bytes(out, 19)), p["AEAD(key=00..1f, counter=0x0102030405060708, 'abc', ad='ad')"]);
    uint8_t back[3];
    EXPECT_TRUE(aead_open(back, k, 0x0102030405060708ull, out, 19, b("ad")));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), "abc");
    // The output is 3 bytes of ciphertext followed by a 16-byte tag, so index 5 falls inside the
    // tag. One flipped bit there must make the open fail.
    out[5] ^= 1;
    EXPECT_FALSE(aead_open(back, k, 0x0102030405060708ull, out, 19, b("ad")));
    uint8_t tag[16];
    // An empty message may be passed as a null pointer with length 0; the output is then the tag
    // alone.
    aead_seal(tag, k, 0, nullptr, 0, {});
    EXPECT_EQ(hex_of(Bytes(tag, 16)), p["AEAD(key=00..1f, counter=0, '', ad='')"]);
  }
  // The backend is a global setting that outlasts this test, so the loop's last choice is set
  // again explicitly for whatever runs next.
  set_aead_backend(AeadBackend::openssl);
  uint8_t nonce[24];
  for (int i = 0; i < 24; i++) nonce[i] = uint8_t(0x40 + i);
  uint8_t xout[19];
  xaead_seal(xout, k, nonce, reinterpret_cast<const uint8_t*>("abc"), 3, b("ad"));
  EXPECT_EQ(hex_of(Bytes(xout, 19)), p["XAEAD(key=00..1f, nonce=40..57, 'abc', ad='ad')"]);
  const json& proto = v["protocol"];
  EXPECT_EQ(hex_of(hash(b(proto["CONSTRUCTION"].get<std::string>()))), proto["HASH(CONSTRUCTION)"]);
}

// Compares each traced value with the vector of the same name; returns the names seen.
std::set<std::string> compare(const Trace& trace, const json& steps) {
  std::set<std::string> seen;
  for (const auto& [name, value] : trace) {
    // A traced name without a vector is skipped, not failed. Callers must therefore look at the
    // returned set to learn whether enough steps were really compared.
    if (!steps.contains(name)) continue;
    EXPECT_EQ(value, steps[name].get<std::string>()) << name;
    seen.insert(name);
  }
  return seen;
}

// The first three members are references into the caller's JSON, so that document must outlive the
// Flow. They are also declared before the keys that the constructor reads through them.
struct Flow {
  const json& c;
  const json& in;
  const json& steps;
  Identity ini, res;
  NoiseKey psk;
  Trace trace;
  Flow(const json& cs) : c(cs), in(cs["inputs"]), steps(cs["steps"]) {
    ini.set(key(in["initiator.S_priv"]));
    res.set(key(in["responder.S_priv"]));
    psk = key(in["psk"]);
  }
  // Message 1 with the given ephemeral, timestamp and index; mac2 from `cookie` if any.
  std::vector<uint8_t> message1(Handshake& hs, const std::string& e, const std::string& ts,
                                uint32_t idx, const Mac16* cookie, Trace* t, Mac16* mac1 = nullptr) {
    std::vector<uint8_t> msg(kInitiationSize);
    NoiseKey ss;
    EXPECT_TRUE(x25519(ss, ini.priv, res.pub));
    auto tsb = unhex(ts);
    EXPECT_TRUE(create_initiation(msg.data(), hs, ini, res.pub, ss, key(e), tsb.data(), idx, t));
    // The MACs go on last because they are computed over the finished message bytes; changing msg
    // after this would invalidate them.
    add_macs(msg.data(), msg.size(), mac1_key_of(res.pub), cookie, mac1);
    return msg;
  }
};

void run_case(const json& c) {
  SCOPED_TRACE(c["name"].get<std::string>());
  Flow f(c);
  const json& in = f.in;
  const json& steps = f.steps;
  const json& wire = c["wire"];
  EXPECT_EQ(hex_of(f.ini.pub), in["initiator.S_pub"]);
  EXPECT_EQ(hex_of(f.res.pub), in["responder.S_pub"]);

  Mac16 cookie{};
  const Mac16* cookie_ptr = nullptr;
  if (c.contains("cookie_steps")) {
    // First attempt answered by a cookie reply.
    const json& cs = c["cookie_steps"];
    // The first attempt has its own ephemeral, timestamp and index, so it gets a separate
    // handshake and trace. Its values would otherwise mix with those of the second message in
    // f.trace.
    Handshake first;
    Trace ft;
    Mac16 first_mac1;
    auto m1 = f.message1(first, in["first_attempt.initiator.E_priv"], in["first_attempt.timestamp_tai64n"],
                         index_of(in["first_attempt.initiator.sender_index"]), nullptr, &ft, &first_mac1);
    EXPECT_EQ(hex_of(m1), wire["first_attempt.message1"]);
    // The minimum counts distinct names. Without it, a trace whose names matched no vector would
    // pass unnoticed.
    EXPECT_GE(compare(ft, c["first_attempt_steps"]).size(), 18u);
    EXPECT_TRUE(check_mac1(m1.data(), m1.size(), f.res.mac1_key));
    EXPECT_EQ(hex_of(first_mac1), cs["cookie_reply.ad_mac1_of_first_message1"]);
    auto src = unhex(cs["cookie_reply.source_address"]);
    Mac16 tau = mac(key(in["cookie_reply.responder_secret"]), src);
    EXPECT_EQ(hex_of(tau), cs["cookie_reply.cookie_tau"]);
    EXPECT_EQ(hex_of(f.res.cookie_key), cs["cookie_reply.key"]);
    auto nonce = unhex(in["cookie_reply.nonce"]);
    uint8_t reply[kCookieReplySize];
    create_cookie_reply(reply, index_of(in["first_attempt.initiator.sender_index"]), f.res.cookie_key,
                        nonce.data(), tau, first_mac1);
    // The encrypted cookie starts after type (4), receiver index (4) and nonce (24), and is 16
    // bytes of cookie plus a 16-byte tag.
    EXPECT_EQ(hex_of(Bytes(reply + 32, 32)), cs["cookie_reply.encrypted_cookie"]);
    EXPECT_EQ(hex_of(Bytes(reply, sizeof reply)), wire["cookie_reply"]);
    // The initiator takes the cookie from the reply, keyed to the responder's public key.
    ASSERT_TRUE(consume_cookie_reply(reply, cookie_key_of(f.res.pub), first_mac1, cookie));
    EXPECT_EQ(hex_of(cookie), cs["cookie_reply.cookie_tau"]);
    // The reply is authenticated with the mac1 of the message it answers, so a single changed bit
    // in that mac1 must make it unreadable.
    Mac16 wrong = first_mac1;
    wrong[0] ^= 1;
    Mac16 ignored;
    EXPECT_FALSE(consume_cookie_reply(reply, cookie_key_of(f.res.pub), wrong, ignored));
    cookie_ptr = &cookie;
  }

  // Message 1.
  Handshake hi;
  auto m1 = f.message1(hi, in["initiator.E_priv"], in["timestamp_tai64n"],
                       index_of(in["initiator.sender_index"]), cookie_ptr, &f.trace);
  EXPECT_EQ(hex_of(m1), wire["message1"]);
  EXPECT_EQ(hex_of(mac1_key_of(f.res.pub)), steps["message1.mac1_key"]);
  // mac1 fills bytes 116 to 131 and mac2 bytes 132 to 147, the end of the message.
  EXPECT_EQ(hex_of(Bytes(m1.data() + 116, 16)), steps["message1.mac1"]);
  EXPECT_EQ(hex_of(Bytes(m1.data() + 132, 16)), steps["message1.mac2"]);
  if (cookie_ptr) {
    EXPECT_TRUE(check_mac2(m1.data(), m1.size(), cookie));
  }

  // The responder consumes it.
  EXPECT_TRUE(check_mac1(m1.data(), m1.size(), f.res.mac1_key));
  Handshake hr;
  // The callback receives the decrypted static key of the sender. It either refuses it by
  // returning false or fills ss with the static-static secret, the same value message1 computed
  // from the other side.
  bool ok = consume_initiation(m1.data(), hr, f.res, [&](const NoiseKey& s, NoiseKey& ss) {
    if (!s.equals(f.ini.pub)) return false;
    return x25519(ss, f.res.priv, s);
  }, &f.trace);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(hr.remote_static.equals(f.ini.pub));

  // Message 2.
  uint8_t m2[kResponseSize];
  ASSERT_TRUE(create_response(m2, hr, f.psk, key(in["responder.E_priv"]),
                              index_of(in["responder.sender_index"]), &f.trace));
  add_macs(m2, kResponseSize, mac1_key_of(f.ini.pub), nullptr);
  EXPECT_EQ(hex_of(Bytes(m2, kResponseSize)), wire["message2"]);
  EXPECT_EQ(hex_of(mac1_key_of(f.ini.pub)), steps["message2.mac1_key"]);
  EXPECT_EQ(hex_of(Bytes(m2 + 60, 16)), steps["message2.mac1"]);
  EXPECT_EQ(hex_of(Bytes(m2 + 76, 16)), steps["message2.mac2"]);
  EXPECT_TRUE(check_mac1(m2, kResponseSize, f.ini.mac1_key));

  // A wrong preshared key fails the response.
  Handshake copy = hi;
  NoiseKey other_psk = f.psk;
  other_psk.b[0] ^= 1;
  // Runs on the copy and without a trace, so nothing the failed attempt writes can reach hi or
  // f.trace before the real attempt.
  EXPECT_FALSE(consume_response(m2, copy, f.ini, other_psk));
  ASSERT_TRUE(consume_response(m2, hi, f.ini, f.psk, &f.trace));

  // Transport keys.
  NoiseKey is, ir, rs, rr;
  // The flag says whether this side is the initiator; the outputs are the sending key, then the
  // receiving key. Each side's sending key must thus equal the other's receiving key.
  derive_transport_keys(hi, true, is, ir, &f.trace);
  derive_transport_keys(hr, false, rs, rr, &f.trace);
  EXPECT_TRUE(is.equals(rr));
  EXPECT_TRUE(ir.equals(rs));

  // Every step of the flow was produced and matched.
  std::set<std::string> seen = compare(f.trace, steps);
  for (const auto& [name, value] : steps.items()) {
    // These prefixes are left out because their vectors are compared directly, in the message
    // checks above and the packet loop below, and need not appear in the trace.
    if (name.rfind("message", 0) == 0 || name.rfind("transport.", 0) == 0) continue;
    EXPECT_TRUE(seen.count(name)) << "step not produced: " << name;
  }

  // Data and keepalive messages.
  uint32_t ridx = index_of(in["responder.sender_index"]), iidx = index_of(in["initiator.sender_index"]);
  // key is the sender's sending key and recv the other side's receiving key. The third packet
  // reuses the first one's key, so it takes counter 1: a nonce must not repeat under one key.
  struct P {
    const char* step;
    const char* wire;
    const NoiseKey& key;
    const NoiseKey& recv;
    uint32_t receiver;
    uint64_t counter;
  } packets[] = {
      {"transport.i_to_r_0", "data_initiator_to_responder_counter0", is, rr, ridx, 0},
      {"transport.r_to_i_0", "data_responder_to_initiator_counter0", rs, ir, iidx, 0},
      {"transport.keepalive_i_to_r_1", "keepalive_initiator_to_responder_counter1", is, rr, ridx, 1},
  };
  for (const auto& p : packets) {
    std::string s = p.step;
    std::vector<uint8_t> plain;
    // A step without a plaintext entry is sealed as an empty message, which comes to 16 bytes of
    // header and 16 of tag, 32 in all.
    if (steps.contains(s + ".plaintext")) plain = unhex(steps[s + ".plaintext"]);
    std::vector<uint8_t> out(kDataHeaderSize + padded_size(plain.size()) + kTagSize);
    size_t n = seal_data(out.data(), p.key, p.receiver, p.counter, plain.data(), plain.size());
    ASSERT_EQ(n, out.size());
    EXPECT_EQ(hex_of(out), wire[p.wire]) << s;
    EXPECT_EQ(hex_of(Bytes(out.data() + 16, n - 16)), steps[s + ".encrypted_packet"]) << s;
    if (plain.empty()) {
      EXPECT_EQ(n, 32u);
    }
    // And it opens with the receiver's key, to the padded plaintext.
    std::vector<uint8_t> back(n - 32);
    ASSERT_TRUE(aead_open(back.data(), p.recv, p.counter, out.data() + 16, n - 16, {}));
    EXPECT_EQ(hex_of(back), steps[s + ".padded_plaintext"].get<std::string>());
  }
}

// The temporary JSON lives until run_case returns, which keeps the references inside Flow valid.
// Cases are picked by position, so their order in the file matters.
TEST(Vectors, Case1NoPsk) { run_case(load_vectors()["cases"][0]); }
TEST(Vectors, Case2Psk) { run_case(load_vectors()["cases"][1]); }
TEST(Vectors, Case3Cookie) { run_case(load_vectors()["cases"][2]); }

// The input is 1704067205 s and 250000000 ns. The label is 2^62 plus the seconds plus 10, giving
// 400000006592008f in 8 bytes; the nanoseconds follow as 0ee6b280 in 4.
TEST(Vectors, Tai64nIsBigEndianFromTheEpochLabel) {
  uint8_t ts[12];
  tai64n(ts, 1'704'067'205'250'000'000);
  EXPECT_EQ(hex_of(Bytes(ts, 12)), "400000006592008f0ee6b280");
}

TEST(Vectors, TamperedInitiationIsRefused) {
  json v = load_vectors();
  Flow f(v["cases"][0]);
  Handshake hi;
  auto m1 = f.message1(hi, f.in["initiator.E_priv"], f.in["timestamp_tai64n"], 1, nullptr, nullptr);
  // The positions fall in the ephemeral key, the encrypted static key, the encrypted timestamp and
  // mac1. The callback below accepts any static key, so a refusal cannot come from the peer
  // lookup.
  for (size_t pos : {size_t(8), size_t(50), size_t(100), size_t(120)}) {
    auto bad = m1;
    bad[pos] ^= 0x80;
    Handshake hr;
    bool accepted = check_mac1(bad.data(), bad.size(), f.res.mac1_key) &&
                    consume_initiation(bad.data(), hr, f.res, [&](const NoiseKey& s, NoiseKey& ss) {
                      return x25519(ss, f.res.priv, s);
                    });
    EXPECT_FALSE(accepted) << pos;
  }
  // An unknown initiator is refused after its static key is decrypted.
  Handshake hr;
  // m1 is unaltered here, so the callback's false is what causes the refusal.
  EXPECT_FALSE(consume_initiation(m1.data(), hr, f.res, [](const NoiseKey&, NoiseKey&) { return false; }));
}

}  // namespace
}  // namespace harbrix::wg
