// Sequential GETs from a private local nginx, a new connection for every
// request, against libcurl's easy interface doing the same (a fresh handle
// per request, so neither side reuses a connection). Files of 1 KiB and
// 1 MiB; the bodies go to memory on both sides. Pairs to compare:
//   BM_Quorvane/1k vs BM_Curl/1k (requests per second)
//   BM_Quorvane/1m vs BM_Curl/1m (bytes per second)
// nginx is started through tests/app/nginx.sh under the build tree.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include "app/http.h"
#include "support/nginx_instance.h"

namespace {

xptest::NginxInstance& nginx()
{
    static xptest::NginxInstance instance(XP_NGINX_SCRIPT, XP_NGINX_DIR);
    return instance;
}

const char* path_of(int which) { return which == 0 ? "/1k.bin" : "/1m.bin"; }

void BM_Quorvane(benchmark::State& state)
{
    if (!nginx().port()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string url = nginx().url(path_of(static_cast<int>(state.range(0))));
    xp_http_t h;
    xp_init_http(&h, nullptr);
    xphttp_set_timeout(&h, 10000);
    size_t bytes = 0;
    for (auto _ : state) {
        if (!xphttp_get(&h, url.c_str(), nullptr)) {
            state.SkipWithError(h.lasterrmsg);
            break;
        }
        bytes += xpmb_size(h.response.content);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    xp_close_http(&h);
}

size_t curl_collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

void BM_Curl(benchmark::State& state)
{
    if (!nginx().port()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string url = nginx().url(path_of(static_cast<int>(state.range(0))));
    std::string body;
    size_t bytes = 0;
    for (auto _ : state) {
        CURL* c = curl_easy_init();
        body.clear();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        const CURLcode rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        if (rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            break;
        }
        bytes += body.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Wall-clock time: most of a request is waiting for the server.
BENCHMARK(BM_Quorvane)->Arg(0)->Name("BM_Quorvane/1k")->UseRealTime();
BENCHMARK(BM_Curl)->Arg(0)->Name("BM_Curl/1k")->UseRealTime();
BENCHMARK(BM_Quorvane)->Arg(1)->Name("BM_Quorvane/1m")->UseRealTime();
BENCHMARK(BM_Curl)->Arg(1)->Name("BM_Curl/1m")->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
