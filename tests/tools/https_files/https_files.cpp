// https_files --cert FILE --key FILE --root FOLDER [--address A] [--port N]
// Serves the files of FOLDER over HTTPS, one connection at a time, and prints "listening on
// port N" once it accepts. A file "<name>.location" beside a requested name answers 302 with
// its content as the Location. Anything else is 404. Runs until it is killed.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

http::response<http::string_body> answer(const fs::path& root, const std::string& target) {
    http::response<http::string_body> response(http::status::not_found, 11);
    const std::string name = target.substr(0, target.find('?'));
    if (name.find("..") != std::string::npos || name.empty() || name.front() != '/') return response;
    const fs::path file = root / name.substr(1);
    if (fs::is_regular_file(file.string() + ".location")) {
        response.result(http::status::found);
        response.set(http::field::location, readAll(file.string() + ".location"));
    } else if (fs::is_regular_file(file)) {
        response.result(http::status::ok);
        response.body() = readAll(file);
    }
    return response;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key, root, address = "127.0.0.1";
    unsigned short port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--cert") cert = argv[i + 1];
        else if (option == "--key") key = argv[i + 1];
        else if (option == "--root") root = argv[i + 1];
        else if (option == "--address") address = argv[i + 1];
        else if (option == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    }
    if (cert.empty() || key.empty() || root.empty()) {
        std::fprintf(stderr, "usage: https_files --cert FILE --key FILE --root FOLDER [--address A] [--port N]\n");
        return 2;
    }
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(cert);
    tls.use_private_key_file(key, asio::ssl::context::pem);
    tcp::acceptor acceptor(io, {asio::ip::make_address(address), port});
    std::printf("listening on port %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::server, error);
        if (error) continue;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, error);
        if (error) continue;
        auto response = answer(root, std::string(request.target()));
        response.keep_alive(false);
        response.prepare_payload();
        http::write(stream, response, error);
        stream.shutdown(error);
    }
}
