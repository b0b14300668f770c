#include "net_test_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "link PkgConfig::HTTPLIB: the library is built with TLS"
#endif

#include <stdexcept>

namespace net_test {

SelfSigned::SelfSigned(const std::vector<std::string>& hosts) {
    const std::string& host = hosts.front();
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    std::string names;
    for (const auto& h : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
    add_extension(NID_subject_alt_name, names);
    add_extension(NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
}

SelfSigned::~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
}

void SelfSigned::add_extension(int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Server::Server() : server_(std::make_unique<httplib::Server>()) { record(); }

Server::Server(const SelfSigned& tls) : server_(std::make_unique<httplib::SSLServer>(tls.cert, tls.key)) { record(); }

Server::~Server() { stop(); }

void Server::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

void Server::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

void Server::record() {
    server_->set_tcp_nodelay(true);
    // Recorded before routing, so a request is on record before its answer
    // leaves.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.get_header_value("Authorization"), req.remote_port});
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

}  // namespace net_test
