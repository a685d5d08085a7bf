#include <gtest/gtest.h>

#include "rpc/error.h"

namespace tessarin::rpc {
namespace {

using E = pb::error::Error;

TEST(RpcError, ServerSideMappingTable) {
  struct Case {
    RpcError error;
    std::string debug;  // of the resulting error.Error
  };
  Error chained = Error("root").context("middle").context("top");
  const Case cases[] = {
      {RpcError::execution("boom"), R"x(Error { error_kind: Some(ExecuteError(ExecuteError { error_message: "boom" })) })x"},
      {RpcError::ExecutionError{Error("inner").context("outer")},
       R"x(Error { error_kind: Some(ExecuteError(ExecuteError { error_message: "outer\n\nCaused by:\n    inner" })) })x"},
      {RpcError::ExecutionError{chained},
       R"x(Error { error_kind: Some(ExecuteError(ExecuteError { error_message: "top\n\nCaused by:\n    0: middle\n    1: root" })) })x"},
      {RpcError::InvalidServiceKey{"Svc", "Proto"},
       R"x(Error { error_kind: Some(InvalidService(InvalidService { service_name: "\"Svc\"" })) })x"},
      {RpcError::InvalidMethodIndex{3, "S"},
       R"x(Error { error_kind: Some(InvalidMethodIndex(InvalidMethodIndex { service_name: "\"S\"", method_index: 3 })) })x"},
      {RpcError::malformed("piece_idx >= total_pieces"),
       R"x(Error { error_kind: Some(MalformatRpcPacket(MalformatRpcPacket { error_message: "\"piece_idx >= total_pieces\"" })) })x"},
      {RpcError::Timeout{}, R"x(Error { error_kind: Some(Timeout(Timeout { error_message: "Elapsed(())" })) })x"},
      {RpcError::Shutdown{}, R"x(Error { error_kind: Some(OtherError(OtherError { error_message: "Shutdown" })) })x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_error_pb().debug_text(), c.debug) << c.error.to_string();
}

// The display text shows the handler error's own text; its causes travel to
// the caller in the response.
TEST(RpcError, ExecutionDisplayIsTheOwnText) {
  const RpcError e = RpcError::ExecutionError{Error("root").context("top")};
  EXPECT_EQ(e.to_string(), "Execution error: top");
}

TEST(RpcError, ClientSideMappingTable) {
  auto with = [](auto setter) {
    E e;
    setter(e);
    return e;
  };
  struct Case {
    E error;
    std::string text;
  };
  const Case cases[] = {
      {with([](E& e) { e.error_kind.emplace<E::kTimeout>().error_message = "Elapsed(())"; }),
       "Execution error: Elapsed(())"},
      {with([](E& e) { e.error_kind.emplace<E::kInvalidService>().service_name = "Svc"; }),
       "Invalid service name: Svc, proto name: "},
      {with([](E& e) {
         auto& k = e.error_kind.emplace<E::kInvalidMethodIndex>();
         k.service_name = "Svc";
         k.method_index = 300;
       }),
       "Invalid method index: 44, service: Svc"},
      {with([](E& e) { e.error_kind.emplace<E::kOtherError>().error_message = "Shutdown"; }),
       "Execution error: Shutdown"},
      {with([](E& e) { e.error_kind.emplace<E::kMalformatRpcPacket>().error_message = "x"; }), "Invalid packet: x"},
      {with([](E&) {}), "Execution error: unknown error Error { error_kind: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(RpcError::from_error_pb(c.error).to_string(), c.text);
  auto dec = RpcError::from_error_pb(with([](E& e) { e.error_kind.emplace<E::kProstEncodeError>(); }));
  EXPECT_EQ(dec.kind(), RpcError::Kind::DecodeError);
}

TEST(BaseController, CopiesShareRawBuffers) {
  BaseController a;
  EXPECT_EQ(a.timeout_ms, 5000);
  BaseController b = a;
  b.set_raw_output({1, 2});
  EXPECT_EQ(a.raw_output(), (Bytes{1, 2}));
}

}  // namespace
}  // namespace tessarin::rpc
