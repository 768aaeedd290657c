/*
 * Sends HTTPS requests through libcurl and returns either a response or a transport failure. Both
 * `send` overloads enter `send_following`, which follows redirects itself so that scheme, origin,
 * deadline and redirect count are checked before each hop. `send_one` performs one hop on a fresh
 * handle, and `take_body` receives its data through a `BodySink` that also records why a transfer
 * was stopped. The body is collected in memory or, with a writer, passed on chunk by chunk.
 */
#include "platform/http/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "common/error.h"

namespace orvena::http {

namespace {

using Clock = std::chrono::steady_clock;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because `std::equal` is given no end for `b` and would read past
  // it. The casts are needed because `std::tolower` is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& header) { return equals_ignoring_case(header.name, name); });
}

// Removes every match, so a header given twice, or in another letter case, does not survive.
void remove_header(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& header) { return equals_ignoring_case(header.name, name); });
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && equals_ignoring_case(url.substr(0, kScheme.size()), kScheme);
}

// Global set-up has to come before other libcurl use, and the flag keeps threads that send their
// first requests together from running it twice.
void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // libcurl allocates `text` and the caller must free it with `curl_free`, hence the copy into a
  // string first.
  if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// "scheme://host:port" of an address, in lower case, the port written even
// when it is the scheme's default; none when the address does not parse.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  const auto port = url_part(parsed.get(), CURLUPART_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string origin = *scheme + "://" + *host + ":" + *port;
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

// State shared by `send_one` and the libcurl callback for a single hop. It is used through a raw
// pointer, so it must outlive the transfer.
struct BodySink {
  CURL* handle = nullptr;
  std::string body;
  std::optional<std::size_t> limit;
  std::size_t received = 0;
  bool over_limit = false;
  // With a writer, a 2xx body goes to it and any other body is dropped;
  // which of the two is decided at the first byte, once the status is known.
  const BodyWriter* writer = nullptr;
  std::optional<bool> to_writer;
  bool writer_failed = false;
};

// Called by libcurl for each piece of the body. Returning a number other than the bytes offered
// stops the transfer, so the flags record the reason for `send_one`.
size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  // With a limit of 1048576 and 1040000 bytes received, a piece of 16384 would make 1056384 and is
  // refused whole. A body of exactly the limit passes. Bytes dropped for their status count as
  // well.
  if (sink->limit && sink->received + bytes > *sink->limit) {
    sink->over_limit = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  sink->received += bytes;
  if (sink->writer == nullptr) {
    sink->body.append(data, bytes);
    return bytes;
  }
  if (!sink->to_writer) {
    // libcurl writes a `long` through this pointer, so a narrower type would be overrun.
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    sink->to_writer = status >= 200 && status <= 299;
  }
  if (*sink->to_writer && !(*sink->writer)(std::string_view(data, bytes))) {
    sink->writer_failed = true;
    return 0;
  }
  return bytes;
}

// The headers exactly as the caller named them. libcurl adds "Accept: */*" on
// its own, "Expect: 100-continue" for large bodies and a form Content-Type for
// a POST; an empty value after the colon removes its header.
Expected<std::unique_ptr<curl_slist, ListDeleter>> header_list(const Request& request) {
  // Starts out null, which `curl_slist_append` takes as an empty list.
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&](const std::string& line) {
    // Returns the head of the list, or null on failure with the old list intact. Ownership is
    // therefore given up only after success: freeing the old head once it belongs to the grown
    // list would destroy that list.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  // After the first failure the `&&` skips further additions, so an incomplete list is reported
  // and never sent.
  bool ok = true;
  for (const Header& header : request.headers) {
    // "Name;" is libcurl's way to send a header whose value is empty.
    ok = ok && add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_header(request.headers, "Accept")) ok = ok && add("Accept:");
  if (!has_header(request.headers, "Content-Type")) ok = ok && add("Content-Type:");
  ok = ok && add("Expect:");
  if (!ok) return Error("out of memory for the request headers");
  return list;
}

struct Hop {
  // Not explicit, so that `send_one` can return a braced `TransportFailure` directly.
  Hop(Outcome outcome) : outcome(std::move(outcome)) {}
  Outcome outcome;
  std::optional<std::string> redirect;  // the next address, for a redirect status with a Location
};

// Performs one request without following redirects. A transport failure never carries a
// `redirect`, which is why the caller may treat the hop as a response whenever `redirect` is set.
Hop send_one(const Request& request, std::chrono::milliseconds remaining, const Limits& limits,
             const ClientSettings& settings, const BodyWriter* write_body) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return {TransportFailure{"cannot create an HTTP client"}};
  // libcurl keeps a pointer to this list without copying it, so it has to live until the transfer
  // ends.
  auto headers = header_list(request);
  if (!headers) return {TransportFailure{headers.error().message()}};

  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.handle = h;
  sink.limit = limits.max_body_bytes;
  sink.writer = write_body;
  // With a writer the body never gathers here, so reserving memory would be waste.
  if (write_body == nullptr) sink.body.reserve(limits.reserve_body_bytes);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Left to `send_following`; libcurl following on its own would bypass the checks made there
  // between hops.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Certificate and host-name checks are libcurl's defaults and are never
  // turned off; only the set of trusted authorities can be chosen.
  if (settings.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
  // With a connect limit of 10 seconds and 3 seconds left overall, connecting gets 3. The floor of
  // 1 ms below matters because libcurl reads 0 as its default for connecting and as no limit for
  // the whole transfer.
  const auto connect = std::min(limits.connect_timeout, remaining);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connect.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, remaining.count())));
  if (limits.stall_timeout) {
    // Together these end a transfer that stays below one byte per second for the given time, such
    // as 60 seconds, even with much of the total time left.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout->count()));
  }
  if (limits.max_body_bytes) {
    // Lets libcurl refuse early when the server announces a larger size; `take_body` covers bodies
    // whose size is not announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*limits.max_body_bytes));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  if (request.method == "HEAD") {
    // Tells libcurl to expect no body, which setting the method name alone would not do.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // This changes just the method name on the wire. POST needs no override, since setting the
    // post fields selects it.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      // The size is given explicitly so that a body may contain zero bytes. libcurl does not copy
      // the data, so `request` must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      // A POST without a body still sends an empty one, with length zero; leaving this out would
      // turn it into a GET.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }

  const CURLcode code = curl_easy_perform(h);
  // Tested before the general code, because a stop from `take_body` reaches this point as a mere
  // write error. Both conditions arise only with a limit set, so reading it is valid.
  if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
    return {TransportFailure{.message = "the response body is larger than " +
                                        std::to_string(*limits.max_body_bytes) + " bytes",
                             .body_too_large = true}};
  }
  if (sink.writer_failed) return {TransportFailure{"the response body could not be stored"}};
  // Only transport problems count as failures: a 404 or 500 arrives with `CURLE_OK` and is
  // returned as a response. The buffer holds the more detailed text but may be empty, hence the
  // fallback.
  if (code != CURLE_OK) {
    return {TransportFailure{error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)}};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Hop hop(Response{static_cast<int>(status), std::move(sink.body)});
  const bool redirect_status = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  char* location = nullptr;
  // libcurl has already resolved a relative Location against the request's address. The string
  // belongs to the handle, so it is copied before the handle is freed. A redirect status without a
  // Location is returned as an ordinary response.
  if (redirect_status && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.redirect = location;
  }
  return hop;
}

// The request for the next hop: never with `Authorization`; as a bodiless GET
// after 303, and after 301 or 302 answering a POST (what browsers do); with
// method and body unchanged after 307 and 308.
Request redirected(const Request& previous, int status, std::string url) {
  Request next = previous;
  next.url = std::move(url);
  remove_header(next.headers, "Authorization");
  // A HEAD stays a HEAD after 303. A PUT answered with 301 or 302 keeps its method and body, while
  // a POST becomes a GET.
  const bool to_get = (status == 303 && previous.method != "HEAD") ||
                      ((status == 301 || status == 302) && previous.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body.reset();
    // It described the body that has just been dropped.
    remove_header(next.headers, "Content-Type");
  }
  return next;
}

Outcome send_following(const Request& request, const Limits& limits, const ClientSettings& settings,
                       const BodyWriter* write_body) {
  initialise_curl_once();
  // One deadline covers the whole chain: each hop gets what the earlier ones left, so redirects
  // cannot stretch the total time.
  const Clock::time_point deadline = Clock::now() + limits.total_timeout;
  // A body (a password, a report) goes to the origin it was sent to, never
  // on to another one that a redirect names.
  const std::optional<std::string> first_origin = origin_of(request.url);
  Request current = request;
  // Counts the redirects already followed. With `max_redirects` at 3, up to four requests are
  // sent, and a redirect in the fourth answer is an error.
  for (int redirects = 0;; ++redirects) {
    if (!is_https(current.url)) {
      return TransportFailure{redirects == 0 ? "only https addresses are allowed"
                                             : "redirect to an address that is not https refused"};
    }
    // Compared with the first origin, not the previous hop. An address that does not parse counts
    // as another origin. Once a redirect has turned the request into a GET there is no body left,
    // and the new origin is allowed.
    if (redirects > 0 && current.body && (!first_origin || origin_of(current.url) != first_origin)) {
      return TransportFailure{"redirect of a request body to another origin refused"};
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The conversion cuts off fractions, so less than a full millisecond counts as expired.
    if (remaining.count() <= 0) {
      return TransportFailure{"request timed out after " + std::to_string(limits.total_timeout.count()) + " ms"};
    }
    // Each hop has its own sink, so the size limit starts afresh. The writer sees nothing of a
    // redirect's own body, as that is not a 2xx.
    Hop hop = send_one(current, remaining, limits, settings, write_body);
    if (!hop.redirect) return std::move(hop.outcome);
    if (redirects == limits.max_redirects) {
      return TransportFailure{"too many redirects (more than " + std::to_string(limits.max_redirects) + ")"};
    }
    current = redirected(current, std::get<Response>(hop.outcome).status, std::move(*hop.redirect));
  }
}

}  // namespace

// Keeps the body in memory whatever the status, so the text of an error answer can be read too.
Outcome send(const Request& request, const Limits& limits, const ClientSettings& settings) {
  return send_following(request, limits, settings, nullptr);
}

Outcome send(const Request& request, const Limits& limits, const ClientSettings& settings,
             const BodyWriter& write_body) {
  // The pointer is used only during this call, so a temporary lambda will do as the writer. The
  // returned response has an empty body for any status.
  return send_following(request, limits, settings, &write_body);
}

}  // namespace orvena::http
