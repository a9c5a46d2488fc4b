/*
 * Serves public object reads. PublicReadHandler binds a PublicRead to a backend and key text and
 * registers its Get under "/pub/{key...}". It then wraps the router in the traversal guard, so the
 * whole decoded target is checked before routing. Get checks the key, reads the "t" query value,
 * opens the object, adds its content type when Stat succeeds, and streams the body.
 */
#include "internal/storenode/public/handler.h"

#include <memory>

#include "internal/httpserver/router.h"
#include "internal/readtoken/readtoken.h"
#include "internal/storenode/server/guard.h"
#include "internal/storenode/server/reply.h"
#include "internal/storenode/server/stream.h"

namespace pelorin::storenode::pub {

namespace {

using boost::asio::awaitable;
using httpserver::ReplyWriter;
using httpserver::Request;
using server::validKey;
using server::writeErr;

class PublicRead {
 public:
  PublicRead(const storage::Backend& backend, std::string public_key)
      : backend_(backend), public_key_(std::move(public_key)) {}

  awaitable<void> Get(Request& req, ReplyWriter& w) const {
    const std::string_view key = req.PathValue("key");
    if (!validKey(key)) co_return co_await writeErr(w, 400, "invalid key");
    const std::string token = server::formValue(req.query, "t");
    // Every refusal looks the same to the client; the reason stays here.
    if (readtoken::Verify(public_key_, key, token)) co_return co_await writeErr(w, 403, "forbidden");
    // The stream is opened before Stat, so a Stat failure only drops the Content-Type header and
    // does not fail the request.
    auto [stream, err] = backend_.Get(req.ctx, key);
    if (err) co_return co_await writeErr(w, 404, "not found");
    auto [info, stat_err] = backend_.Stat(req.ctx, key);
    if (!stat_err && !info.ContentType.empty()) w.Header().Set("Content-Type", info.ContentType);
    // An object that cannot be read is as good as missing to a public reader.
    co_await server::copyObject(*stream, w, req.method == "HEAD", 404, "not found");
  }

 private:
  const storage::Backend& backend_;
  const std::string public_key_;
};

}  // namespace

httpserver::Handler PublicReadHandler(const storage::Backend& backend, std::string public_key) {
  // Shared ownership keeps one PublicRead alive for every copy of the route lambda; the backend it
  // refers to is not owned.
  auto api = std::make_shared<const PublicRead>(backend, std::move(public_key));
  auto router = std::make_shared<httpserver::Router>();
  router->Handle("GET /pub/{key...}", [api](Request& req, ReplyWriter& w) { return api->Get(req, w); });
  return server::rejectTraversal(httpserver::AsHandler(std::move(router)));
}

}  // namespace pelorin::storenode::pub
