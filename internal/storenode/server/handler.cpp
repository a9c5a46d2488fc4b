/*
 * Serves the node's object API and health report over HTTP by binding the methods of one shared
 * ObjectAPI to router patterns. Each request passes through rejectTraversal first, then reaches
 * the matching ObjectAPI method. That method validates the key, makes one or two backend calls,
 * and maps the outcome to a status. JSON replies come from writeErr and writeJSON, and object
 * bodies are streamed by copyObject. ObjectAPI holds only a backend reference and a copy of the
 * Options, so all requests share it without further state.
 */
#include "internal/storenode/server/handler.h"

#include <memory>

#include "internal/base/timefmt.h"
#include "internal/httpserver/router.h"
#include "internal/storenode/server/guard.h"
#include "internal/storenode/server/health.h"
#include "internal/storenode/server/reply.h"
#include "internal/storenode/server/stream.h"

namespace pelorin::storenode::server {

namespace {

using boost::asio::awaitable;
using httpserver::ReplyWriter;
using httpserver::Request;

// Every route shares one const instance. Each method turns a single request into backend calls and
// one reply, and keeps no state between requests.
class ObjectAPI {
 public:
  ObjectAPI(const storage::Backend& backend, Options opts) : backend_(backend), opts_(std::move(opts)) {}

  awaitable<void> Put(Request& req, ReplyWriter& w) const {
    // The write check comes before key validation and before any backend call. A refused PUT with
    // an invalid key still gets 503, and the backend is never called.
    if (!opts_.AcceptWrites) co_return co_await writeErr(w, 503, "node not accepting writes");
    const std::string_view key = req.PathValue("key");
    if (!validKey(key)) co_return co_await writeErr(w, 400, "invalid key");
    const std::string_view content_type = req.headers.Get("Content-Type").value_or("");
    // The request body reader and the declared content length go to the backend unchanged. A
    // missing Content-Type header reaches it as empty text.
    const base::Error err = co_await backend_.Put(req.ctx, key, *req.body, req.content_length, content_type);
    if (err) co_return co_await writeErr(w, 500, "put failed");
    // On success the reply is the bare status, with no body and no Content-Type header.
    w.WriteHeader(201);
  }

  awaitable<void> Get(Request& req, ReplyWriter& w) const {
    const std::string_view key = req.PathValue("key");
    if (!validKey(key)) co_return co_await writeErr(w, 400, "invalid key");
    // Get runs before Stat, so a missing object yields 404 from Get. A Stat failure can then only
    // drop the Content-Type header.
    auto [stream, err] = backend_.Get(req.ctx, key);
    // base::Is also matches a not-found error wrapped in other errors, so a backend that adds
    // context still gets 404 rather than 500.
    if (base::Is(err, storage::ErrObjectNotFound())) co_return co_await writeErr(w, 404, "not found");
    if (err) co_return co_await writeErr(w, 500, "get failed");
    // The record only adds "Content-Type"; a failed lookup changes nothing.
    auto [info, stat_err] = backend_.Stat(req.ctx, key);
    if (!stat_err && !info.ContentType.empty()) w.Header().Set("Content-Type", info.ContentType);
    // When reading fails before the reply is committed, the given status and message become a JSON
    // error reply.
    co_await copyObject(*stream, w, req.method == "HEAD", 500, "get failed");
  }

  awaitable<void> Head(Request& req, ReplyWriter& w) const {
    const std::string_view key = req.PathValue("key");
    if (!validKey(key)) co_return co_await writeErr(w, 400, "invalid key");
    auto [info, err] = backend_.Stat(req.ctx, key);
    if (err) {
      // Head errors carry only a status and no JSON body, so not-found gives a bare 404 and any
      // other error a bare 500.
      w.WriteHeader(base::Is(err, storage::ErrObjectNotFound()) ? 404 : 500);
      co_return;
    }
    auto& h = w.Header();
    // X-Size is always set, so an empty object still reports "0".
    h.Set("X-Size", itoa(info.Size));
    if (!info.ContentType.empty()) h.Set("Content-Type", info.ContentType);
    if (!info.ETag.empty()) h.Set("ETag", info.ETag);
    if (info.LastModified) h.Set("Last-Modified", base::FormatHTTPDate(*info.LastModified));
    w.WriteHeader(200);
  }

  awaitable<void> Delete(Request& req, ReplyWriter& w) const {
    const std::string_view key = req.PathValue("key");
    if (!validKey(key)) co_return co_await writeErr(w, 400, "invalid key");
    // A missing object is no failure (deletes stay idempotent); any other
    // failure must not pass for a removal.
    const base::Error err = backend_.Delete(req.ctx, key);
    if (err && !base::Is(err, storage::ErrObjectNotFound())) co_return co_await writeErr(w, 500, "delete failed");
    w.WriteHeader(204);
  }

  awaitable<void> List(Request& req, ReplyWriter& w) const {
    const std::string prefix = formValue(req.query, "prefix");
    auto [keys, err] = backend_.List(req.ctx, prefix);
    if (err) co_return co_await writeErr(w, 500, "list failed");
    JSONObject reply;
    // Wrapping the keys in an engaged optional makes an empty result encode as [] and never as
    // null.
    reply.emplace("keys", std::optional<std::vector<std::string>>(std::move(keys)));
    co_await writeJSON(w, 200, reply);
  }

  awaitable<void> Health(Request& req, ReplyWriter& w) const {
    // The status is 200 even when the disk query fails; the report then lacks its disk members.
    const JSONObject report = healthReport(req.ctx, opts_);
    co_await writeJSON(w, 200, report);
  }

 private:
  // This is a reference that is never owned, so the backend must outlive every handler returned by
  // Handler.
  const storage::Backend& backend_;
  const Options opts_;
};

}  // namespace

httpserver::Handler Handler(const storage::Backend& backend, Options options) {
  // A single ObjectAPI is owned jointly by all route closures and lives as long as the router
  // keeps them.
  auto api = std::make_shared<const ObjectAPI>(backend, std::move(options));
  auto router = std::make_shared<httpserver::Router>();
  // route captures router by reference, which is sound only while this function runs. Each
  // registered closure copies the shared api pointer and the member-function pointer.
  auto route = [&](std::string_view pattern, awaitable<void> (ObjectAPI::*fn)(Request&, ReplyWriter&) const) {
    router->Handle(pattern, [api, fn](Request& req, ReplyWriter& w) { return ((*api).*fn)(req, w); });
  };
  route("PUT /obj/{key...}", &ObjectAPI::Put);
  route("GET /obj/{key...}", &ObjectAPI::Get);
  route("HEAD /obj/{key...}", &ObjectAPI::Head);
  route("DELETE /obj/{key...}", &ObjectAPI::Delete);
  route("GET /list", &ObjectAPI::List);
  route("GET /healthz", &ObjectAPI::Health);
  // Callers receive only the handler returned by rejectTraversal, so every request reaches the
  // router through that guard.
  return rejectTraversal(httpserver::AsHandler(std::move(router)));
}

}  // namespace pelorin::storenode::server
