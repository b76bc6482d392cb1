#pragma once

// A stand-in of the online media service's REST interface on 127.0.0.1,
// for the tests of the account thread, the configuration RPC and the feed
// plugin: every path asks for Digest authentication (realm "skyloom") and
// checks the response against the passwords it keeps. A test that includes
// it adds tests/upnp to its include folders (the loopback server and the
// digest helpers live there).
//
//   GET  /rest/user/activeUser         an account: 200 with stat ok and its
//                                      user id; an unknown user: 404
//   GET  /rest/euser/addUser?...       the service user: deciphers user_name,
//                                      password and pref_values with the
//                                      account-creation key, adds the account
//   GET  /rest/feed/getFeedConfigXML   an account: the configuration set
//   POST /rest/feed/postFeedConfigXML  an account: records the body, 200
//   any path given to set_route        an account: what the route answers
//                                      (the feed list and the feed pages)
//
// Every request is recorded, the challenge fetches included.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "digest_test_support.h"
#include "loopback_server.h"
#include "upnp_blowfish.h"

namespace zm_test {

// Percent-decoding of a query value ('+' is a blank).
inline std::string url_decode(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The bytes of a standard Base64 text (NULs included).
inline std::string base64_decode(const std::string &text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t value = alphabet.find(c);
    if (value == std::string::npos) break;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The plain text of the string cipher: Base64, Blowfish ECB with big-endian
// words under key, padding of n bytes of value n removed. "<bad>" when the
// padding does not check out (another key, or not a cipher text).
inline std::string string_decipher(const std::string &base64, const std::string &key) {
  std::string bytes = base64_decode(base64);
  if (bytes.empty() || bytes.size() % 8 != 0) return "<bad>";
  blowfish_context context;
  Blowfish_Init(&context, reinterpret_cast<const unsigned char *>(key.data()), static_cast<int32_t>(key.size()));
  for (size_t at = 0; at < bytes.size(); at += 8) {
    auto word = [&](size_t k) {
      return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) << 24 |
             static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 16 |
             static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 2])) << 8 |
             static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 3]));
    };
    uint32_t left = word(at), right = word(at + 4);
    Blowfish_Decrypt(&context, &left, &right);
    for (int i = 0; i < 4; ++i) {
      bytes[at + i] = static_cast<char>(left >> (24 - 8 * i));
      bytes[at + 4 + i] = static_cast<char>(right >> (24 - 8 * i));
    }
  }
  unsigned pad = static_cast<unsigned char>(bytes.back());
  if (pad < 1 || pad > 8) return "<bad>";
  for (size_t i = bytes.size() - pad; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != pad) return "<bad>";
  return bytes.substr(0, bytes.size() - pad);
}

// The parameters of a request target's query, decoded.
inline std::map<std::string, std::string> query_parameters(const std::string &target) {
  std::map<std::string, std::string> parameters;
  size_t at = target.find('?');
  while (at != std::string::npos && at + 1 < target.size()) {
    size_t end = target.find('&', at + 1);
    std::string pair = target.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    size_t equals = pair.find('=');
    if (equals != std::string::npos) parameters[url_decode(pair.substr(0, equals))] = url_decode(pair.substr(equals + 1));
    at = end;
  }
  return parameters;
}

class SkyloomStandin {
 public:
  // One account made through addUser, its parameters deciphered.
  struct AddedUser {
    std::string user_name, password, mac, pref_keys, pref_enc;
  };

  SkyloomStandin() : server_([this](const RecordedRequest &r, int) { return answer(r); }) {}

  std::string base() const { return server_.base(); }
  int port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // The requests of a path that passed the authentication (their target
  // begins with path).
  std::vector<RecordedRequest> accepted(const std::string &path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> found;
    for (const RecordedRequest &r : accepted_)
      if (target(r).compare(0, path.size(), path) == 0) found.push_back(r);
    return found;
  }

  void set_service_user(const std::string &user, const std::string &password) {
    std::lock_guard<std::mutex> lock(mutex_);
    service_user_ = user;
    service_password_ = password;
  }
  void add_account(const std::string &user, const std::string &password, const std::string &user_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[user] = {password, user_id};
  }
  void set_config(const std::string &xml) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = xml;
  }
  // The key the addUser parameters are deciphered with.
  void set_account_key(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    account_key_ = key;
  }
  std::vector<AddedUser> added() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_;
  }

  // Answers an account's authenticated requests of path (the query left
  // out) with what route returns for the whole request target. Routes run
  // under the stand-in's lock: they must not call back into it.
  using Route = std::function<ScriptedAnswer(const std::string &target)>;
  void set_route(const std::string &path, Route route) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(route);
  }

  // The body of the 401 answers (a service may well send XML there).
  void set_challenge_body(const std::string &body) {
    std::lock_guard<std::mutex> lock(mutex_);
    challenge_body_ = body;
  }

  // A 200 answer with an XML body.
  static ScriptedAnswer xml(const std::string &body) {
    return answer_with_length("200 OK", body, "Content-Type: text/xml; charset=utf-8\r\n");
  }

 private:
  struct Account {
    std::string password, user_id;
  };

  static std::string target(const RecordedRequest &r) {
    std::string line = r.request_line();
    size_t first = line.find(' ');
    return line.substr(first + 1, line.rfind(' ') - first - 1);
  }

  // Called under the lock.
  ScriptedAnswer challenge() const {
    return answer_with_length("401 Unauthorized", challenge_body_,
                              "Set-Cookie: JSESSIONID=standin1; Path=/\r\nWWW-Authenticate: Digest "
                              "realm=\"skyloom\", qop=\"auth\", nonce=\"5ky100m5ky100m\"\r\n");
  }

  // True when the Authorization header holds a valid response for user
  // with password.
  static bool authentic(const RecordedRequest &r, const std::map<std::string, std::string> &f,
                        const std::string &password) {
    std::string line = r.request_line();
    std::string method = line.substr(0, line.find(' '));
    auto get = [&](const char *name) {
      auto it = f.find(name);
      return it == f.end() ? std::string() : it->second;
    };
    return get("uri") == target(r) && get("realm") == "skyloom" && get("nonce") == "5ky100m5ky100m" &&
           get("response") == expected_digest_response(f, method, password);
  }

  ScriptedAnswer answer(const RecordedRequest &r) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string authorization = r.header("Authorization");
    if (authorization.empty()) return challenge();
    std::map<std::string, std::string> f = digest_fields(authorization);
    std::string user = f["username"];
    std::string path = target(r).substr(0, target(r).find('?'));
    auto account = accounts_.find(user);

    if (path == "/rest/euser/addUser") {
      if (user != service_user_ || !authentic(r, f, service_password_)) return challenge();
      accepted_.push_back(r);
      std::map<std::string, std::string> p = query_parameters(target(r));
      AddedUser added{string_decipher(p["user_name"], account_key_), string_decipher(p["password"], account_key_),
                      string_decipher(p["pref_values"], account_key_), p["pref_keys"], p["pref_enc"]};
      added_.push_back(added);
      std::string user_id = "U" + std::to_string(1000 + added_.size());
      accounts_[added.user_name] = {added.password, user_id};
      return xml("<?xml version=\"1.0\"?><response><stat>OK</stat><userId>" + user_id + "</userId></response>");
    }
    // The account paths: an unknown user is answered as the service does.
    if (account == accounts_.end()) return answer_with_length("404 Not Found", "no such user");
    if (!authentic(r, f, account->second.password)) return challenge();
    accepted_.push_back(r);
    if (path == "/rest/user/activeUser")
      return xml("<response><stat>ok</stat><userId>" + account->second.user_id + "</userId></response>");
    if (path == "/rest/feed/getFeedConfigXML") {
      if (config_.empty()) return answer_with_length("500 Internal Server Error", "no configuration");
      return xml(config_);
    }
    if (path == "/rest/feed/postFeedConfigXML") return xml("<response><stat>ok</stat></response>");
    auto route = routes_.find(path);
    if (route != routes_.end()) return route->second(target(r));
    return answer_with_length("404 Not Found", "no such path");
  }

  mutable std::mutex mutex_;
  std::string service_user_, service_password_;
  std::string account_key_ = "60392817";
  std::map<std::string, Account> accounts_;
  std::string config_;
  std::string challenge_body_ = "denied";
  std::vector<AddedUser> added_;
  std::vector<RecordedRequest> accepted_;
  std::map<std::string, Route> routes_;
  LoopbackServer server_;
};

}  // namespace zm_test
