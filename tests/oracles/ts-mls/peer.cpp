// mls-interop-peer: one vl::mls client driven by JSON lines on stdin, answering one JSON line
// per request on stdout. Byte strings travel as lower-case hex.
//
// Requests: {"op":"key_package"} {"op":"create","group"} {"op":"add","group","key_package",
// "identity"} {"op":"remove","group","leaves":[n...]} {"op":"join","welcome"}
// {"op":"process","group","message"} {"op":"encrypt","group","text"}
// {"op":"decrypt","group","message"} {"op":"state","group"}. Usage: mls-interop-peer <name>
// [--bound].

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>
#include <vl/mls/client.hpp>
#include <vl/mls/memory_storage.hpp>

namespace {

using vl::Bytes;
using vl::ByteView;
using vl::json::Value;

std::uint64_t now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

Bytes hex_field(const Value& req, std::string_view key) {
  const Value* v = req.find(key);
  if (!v || !v->as_string()) throw std::runtime_error("missing " + std::string(key));
  auto b = vl::crypto::hex_decode(*v->as_string());
  if (!b) throw std::runtime_error("bad hex in " + std::string(key));
  return *b;
}
Value hex_value(ByteView b) { return Value::string(vl::crypto::hex_encode(b)); }

Value error_reply(vl::mls::Error e) {
  Value r = Value::object();
  r.set("error", Value::string(std::string(vl::mls::message(e))));
  return r;
}

}  // namespace

// With "--bound", every own leaf carries a private-use leaf extension (type 0xF0A1) binding its
// signature key to the identity, and only leaves carrying a matching one are accepted: the
// shape the application gives its leaves, with a stand-in for its account signature.
class StandInBinding final : public vl::mls::LeafBinding {
 public:
  std::uint16_t extension_type() const override { return 0xF0A1; }
  Bytes own(ByteView identity, ByteView signature_key) const override {
    Bytes b = vl::to_bytes("bound:");
    vl::append(b, identity);
    vl::append(b, signature_key);
    return b;
  }
  bool verify(ByteView identity, ByteView signature_key, ByteView data) const override {
    Bytes expected = own(identity, signature_key);
    return std::equal(data.begin(), data.end(), expected.begin(), expected.end());
  }
};

int main(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "peer";
  const bool bound = argc > 2 && std::string_view(argv[2]) == "--bound";
  StandInBinding binding;
  vl::mls::MemoryStorage storage;
  vl::crypto::Random& random = vl::crypto::os_random();
  vl::mls::Signer signer = vl::mls::Signer::generate(random);
  vl::mls::Client client(storage, signer, vl::as_bytes(name), random, bound ? &binding : nullptr);
  client.store_signer();

  std::string line;
  while (std::getline(std::cin, line)) {
    Value reply = Value::object();
    try {
      auto req = vl::json::parse(line);
      if (!req) throw std::runtime_error("request is not JSON");
      const Value* opv = req->find("op");
      std::string op = opv && opv->as_string() ? *opv->as_string() : "";
      if (op == "key_package") {
        auto kp = client.create_key_package(now());
        reply = kp ? Value::object() : error_reply(kp.error());
        if (kp) reply.set("key_package", hex_value(*kp));
      } else if (op == "create") {
        auto r = client.create_group(hex_field(*req, "group"), now());
        if (!r) reply = error_reply(r.error());
      } else if (op == "add") {
        auto staged = client.stage_add(hex_field(*req, "group"), hex_field(*req, "key_package"),
                                       hex_field(*req, "identity"), now());
        if (!staged) {
          reply = error_reply(staged.error());
        } else {
          reply.set("commit", hex_value(staged->commit()));
          reply.set("welcome", hex_value(*staged->welcome()));
          client.merge(std::move(*staged));
        }
      } else if (op == "remove") {
        std::vector<vl::mls::LeafIndex> leaves;
        for (const auto& v : *req->find("leaves")->as_array())
          leaves.push_back(static_cast<vl::mls::LeafIndex>(*v.as_u64()));
        auto staged = client.stage_remove(hex_field(*req, "group"), leaves);
        if (!staged) {
          reply = error_reply(staged.error());
        } else {
          reply.set("commit", hex_value(staged->commit()));
          client.merge(std::move(*staged));
        }
      } else if (op == "join") {
        auto staged = client.stage_join(hex_field(*req, "welcome"));
        if (!staged) {
          reply = error_reply(staged.error());
        } else {
          reply.set("group", hex_value(staged->group_id()));
          client.complete_join(std::move(*staged));
        }
      } else if (op == "process") {
        auto r = client.process_commit(hex_field(*req, "group"), hex_field(*req, "message"), now());
        reply = r ? Value::object() : error_reply(r.error());
        if (r) reply.set("active", Value::boolean(r->active));
      } else if (op == "encrypt") {
        auto ct = client.encrypt(hex_field(*req, "group"), hex_field(*req, "text"));
        reply = ct ? Value::object() : error_reply(ct.error());
        if (ct) reply.set("message", hex_value(*ct));
      } else if (op == "decrypt") {
        auto pt = client.decrypt(hex_field(*req, "group"), hex_field(*req, "message"));
        if (!pt) {
          reply = error_reply(pt.error());
        } else {
          reply.set("sender", hex_value(pt->sender.identity));
          reply.set("text", hex_value(pt->plaintext.view()));
        }
      } else if (op == "state") {
        Bytes gid = hex_field(*req, "group");
        auto members = client.members(gid);
        auto epoch = client.epoch(gid);
        auto active = client.is_active(gid);
        if (!members || !epoch || !active) {
          reply = error_reply(members ? epoch.error() : members.error());
        } else {
          Value ids = Value::array();
          for (const auto& m : *members) ids.push_back(hex_value(m.identity));
          reply.set("members", std::move(ids));
          reply.set("epoch", Value::number(epoch->first));
          reply.set("epoch_authenticator", hex_value(epoch->second));
          reply.set("active", Value::boolean(*active));
        }
      } else {
        throw std::runtime_error("unknown op");
      }
    } catch (const std::exception& e) {
      reply = Value::object();
      reply.set("error", Value::string(e.what()));
    }
    std::cout << vl::json::write(reply) << std::endl;
  }
  return 0;
}
