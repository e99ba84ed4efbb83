/*
 * Sends one HTTPS request per call through a new libcurl handle and turns the outcome into a
 * response or a typed error. send and download differ only in the Sink they hand to perform, which
 * collects the body in a string or in a file. perform checks the request, sets up the handle, runs
 * the transfer and then reads the sink's flags, because libcurl reports a stop by on_body as a
 * mere write error. A status of 400 or more is an error that still carries the response.
 */
#include "platform/net/http_client.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace nuvela::net {
namespace {

void global_init() {
  // curl_global_init may not be thread-safe, so the first request runs it once, before any handle
  // exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Discards the result of fclose; download closes its file itself to see it.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Where the body goes: a string or a file, with the cap counted in both cases.
struct Sink {
  // One of text and file must be set: on_body uses the file if there is one and otherwise writes
  // through text without a check.
  std::string* text = nullptr;
  FILE* file = nullptr;
  uint64_t cap = 0;
  uint64_t received = 0;
  // These two flags tell perform why on_body ended the transfer.
  bool over_cap = false;
  bool write_failed = false;
};

// libcurl takes any return value other than the number of bytes offered as a failure.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Checked before storing, so the cap is not exceeded. With a cap of 10 and 8 received, 2 more
  // pass and 3 do not.
  if (sink->received + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->received += n;
  if (sink->file) {
    if (std::fwrite(data, 1, n, sink->file) != n) {
      sink->write_failed = true;
      return 0;
    }
  } else {
    sink->text->append(data, n);
  }
  return n;
}

bool curl_ok(CURLcode c) { return c == CURLE_OK; }

HttpError failure(FailureKind kind, std::string message) { return HttpError{kind, std::move(message), {}}; }

FailureKind classify(CURLcode code, CURL* easy) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Unreachable;
    case CURLE_OPERATION_TIMEDOUT: {
      // A time-out before any connection was made is the connect time-out.
      curl_off_t connect_us = 0;
      // Stays zero until a connection is made.
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
      return connect_us == 0 ? FailureKind::Unreachable : FailureKind::TimedOut;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return FailureKind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return FailureKind::TooLarge;
    case CURLE_URL_MALFORMAT:
      return FailureKind::Refused;
    // Too many redirects and a URL or redirect that is not https end up here as well.
    default:
      return FailureKind::Transport;
  }
}

// Refusals come before the handle is made, so a bad request causes no traffic.
HttpResult perform(const ClientOptions& options, const Request& request, Sink& sink) {
  global_init();
  // A line break in a value would start a further header, and a NUL would cut the line at c_str().
  for (const Header& h : request.headers)
    if (h.name.empty() || !header_safe(h.name) || !header_safe(h.value))
      return failure(FailureKind::Refused, "Refused to send a header holding a line break or NUL");
  // A space would split the method in the request line.
  if (request.method.empty() || !header_safe(request.method) ||
      request.method.find(' ') != std::string::npos)
    return failure(FailureKind::Refused, "Invalid request method");
  // c_str() would end at the NUL and request a different address.
  if (request.url.find('\0') != std::string::npos)
    return failure(FailureKind::Refused, "Invalid URL");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failure(FailureKind::Transport, "Failed to create an HTTP client");
  CURL* c = easy.get();
  // Zeroed, so that an empty buffer after a failure means libcurl had no details.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Each option must take effect, above all the limit to https and the certificate checks; one
  // refusal ends the request instead of running it with defaults. NOSIGNAL keeps time-outs from
  // using signals, which do not suit threads. MAXFILESIZE stops a reply whose declared length is
  // too large, while on_body counts what really arrives.
  bool set = curl_ok(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf)) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str())) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L)) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https")) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https")) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L)) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects)) &&
             // An empty proxy turns proxies off, those named by environment variables included.
             curl_ok(curl_easy_setopt(c, CURLOPT_PROXY, "")) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L)) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()))) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options.total_timeout.count()))) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.max_body_bytes))) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body)) &&
             curl_ok(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
  // Without a file of its own the client uses libcurl's default certificates.
  if (set && !options.ca_file.empty()) set = curl_ok(curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()));
  if (!set) return failure(FailureKind::Transport, "Failed to set up the HTTP client");

  // Body and method. POSTFIELDS does not copy: the request outlives the transfer.
  static const char kEmpty[] = "";
  const std::string* body = request.body ? &*request.body : nullptr;
  if (request.method == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
    // A null pointer would make libcurl ask its read callback for the body, so no body is sent as
    // an empty one.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : kEmpty);
    // POSTFIELDS has already chosen POST; this replaces just the method word, also for a GET with
    // a body.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* raw = nullptr;
  for (const Header& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    // Copies the line. On failure it returns null and leaves the list as it was, so raw must
    // survive to be freed.
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (!next) {
      curl_slist_free_all(raw);
      return failure(FailureKind::Transport, "Out of memory");
    }
    raw = next;
  }
  // Headers libcurl would add on its own to a body: no "Expect: 100-continue" round trip, and no
  // form content type that the caller did not ask for.
  if (request.method != "GET" || body) {
    bool typed = false;
    // Header names ignore case.
    for (const Header& h : request.headers) typed |= strcasecmp(h.name.c_str(), "Content-Type") == 0;
    // A name with nothing after its colon tells libcurl to leave out its own header.
    for (const char* off : {"Expect:", typed ? nullptr : "Content-Type:"}) {
      if (!off) continue;
      curl_slist* next = curl_slist_append(raw, off);
      if (!next) {
        curl_slist_free_all(raw);
        return failure(FailureKind::Transport, "Out of memory");
      }
      raw = next;
    }
  }
  // Takes over the finished list, which libcurl does not copy and which must therefore last until
  // the transfer ends.
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  if (raw) curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // Comes before classify, which would report a stop at the cap as a plain transport failure.
    if (sink.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
      // The status line was read: callers may tell a too large success from a too large error.
      HttpError e = failure(FailureKind::TooLarge, "Reply body too large");
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &e.response.status);
      return e;
    }
    if (sink.write_failed) return failure(FailureKind::Transport, "Failed to write the reply body");
    std::string message = curl_easy_strerror(code);
    if (errbuf[0]) message += std::string(": ") + errbuf;
    return failure(classify(code, c), std::move(message));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  Response response{status, {}};
  // A download leaves the body empty here, as its bytes are in the file.
  if (sink.text) response.body = std::move(*sink.text);
  // Redirects were followed by then; a remaining status below 400, such as 304, counts as success.
  if (status >= 400)
    return HttpError{FailureKind::Status, "HTTP status " + std::to_string(status), std::move(response)};
  return response;
}

}  // namespace

bool header_safe(std::string_view text) {
  for (char ch : text)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

HttpResult HttpClient::send(const Request& request) const {
  std::string body;
  Sink sink;
  sink.text = &body;
  sink.cap = options_.max_body_bytes;
  return perform(options_, request, sink);
}

// Opening with "wb" empties an existing file before the request starts, and a failed request
// removes it, so a success is what leaves a file behind.
HttpResult HttpClient::download(const Request& request, const std::filesystem::path& path) const {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return failure(FailureKind::Transport, "Failed to open " + path.string() + " for writing");
  Sink sink;
  sink.file = file.get();
  sink.cap = options_.max_body_bytes;
  HttpResult result = perform(options_, request, sink);
  // Buffered bytes may reach the disk only now, so a full disk can first show here. release()
  // keeps the deleter from closing the file twice.
  bool closed = std::fclose(file.release()) == 0;
  std::error_code ignored;
  // Covers error statuses too, whose reply body had been written to the file.
  if (!result.ok()) {
    std::filesystem::remove(path, ignored);
    return result;
  }
  if (!closed) {
    std::filesystem::remove(path, ignored);
    return failure(FailureKind::Transport, "Failed to write " + path.string());
  }
  return result;
}

}  // namespace nuvela::net
