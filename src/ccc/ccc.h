/* The protocol library: the client side of the agent's request/response protocol
 * (and the tunnel-client functions) as plain C-linkage functions on a session record.
 * Functions return 0 (or a non-negative value) on success and a negative value on
 * failure; the reason is the session's error code, whose text is ccc_error_msg(). */
#ifndef SENTREL_CCC_H
#define SENTREL_CCC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Capacities of the session's text fields (bytes, terminator included) ---- */
#define CCC_HOST_LEN 128
#define CCC_FINGERPRINT_LEN 64
#define CCC_CN_LEN 256
#define CCC_PROXY_HOST_LEN 128
#define CCC_ERROR_DESC_LEN 256
#define CCC_UPGRADE_VERSION_LEN 32
#define CCC_UPGRADE_URL_LEN 256
#define CCC_CERT_URL_LEN 128
#define CCC_SESSION_ID_LEN 128
#define CCC_PROMPT_LEN 128
#define CCC_CLIENT_VERSION_LEN 128
#define CCC_POLICY_ID_LEN 128
#define CCC_DOMAIN_NAME_LEN 256
#define CCC_ALG_NAME_LEN 32
#define CCC_KEY_LEN 512

#define CCC_NAC_MAX_PORTALS 30
#define CCC_NAC_AUTH_TYPE_LEN 32
#define CCC_NAC_PUBLIC_KEY_LEN 512
#define CCC_NAC_LOGIN_TOKEN_LEN 256

#define CCC_DEFAULT_PORT 443
#define CCC_MAX_PORT 65535
#define CCC_DEFAULT_TIMEOUT 10
#define CCC_DEFAULT_PROXY_PORT 80

/* ---- Results of the iteration steps ---- */
#define CCC_I_DONE 0
#define CCC_I_CONTINUE 1
#define CCC_I_UPGRADE 2
#define CCC_I_AUTH 3

/* ---- States of an agent session (ccc_session.state) ---- */
#define CCC_NAC_START 101          /* next step: hello */
#define CCC_NAC_HELLO 102          /* hello under way or to be repeated */
#define CCC_NAC_AUTH_METHODS 103   /* next step: authentication methods */
#define CCC_NAC_AUTH 104           /* next step: hand the user authentication to the caller */
#define CCC_NAC_SESSION_CONFIG 105 /* next step: session configuration */
#define CCC_NAC_CONNECTED 106      /* session established */

/* ---- Error codes (ccc_session.error; their texts come from ccc_error_msg) ----
 * The numbers are fixed: hosts and their users know the codes by number. The
 * hundreds group them: 2xx network and proxy, 3xx TLS and the server's
 * certificate, 4xx the client certificate file, 5xx request exchange and reply
 * parsing, 6xx to 9xx tunnel-client hello, location, authentication, settings and
 * key management, 10xx to 12xx certificate enrollment and renewal, 13xx to 18xx
 * the agent's hello, authentication, method query, session configuration,
 * keep-alive and logout. */
typedef enum ccc_error_code {
    CCC_E_NULL = -1, /* ccc_error() given no session */
    CCC_E_NONE = 0,
    CCC_E_GENERAL = 1, /* not (yet) succeeded, no finer cause known */

    CCC_E_NETWORK_SOCKET = 201,
    CCC_E_NETWORK_UNBLOCK = 202,
    CCC_E_NETWORK_RESOLVE = 203,
    CCC_E_NETWORK_CONNECT = 204,
    CCC_E_NETWORK_TIMEOUT = 205,
    CCC_E_NETWORK_BLOCK = 206,
    CCC_E_PROXY_SEND = 207,
    CCC_E_PROXY_READ = 208,
    CCC_E_PROXY_RESOLVE = 209,
    CCC_E_NETWORK_GETNAME = 210,

    CCC_E_SSL_CTX = 301,
    CCC_E_SSL_NEW = 302,
    CCC_E_SSL_FD = 303,
    CCC_E_SSL_USE_CERT = 304,
    CCC_E_SSL_USE_PKEY = 305,
    CCC_E_SSL_CONNECT = 306,
    CCC_E_SSL_NO_PEER_CERT = 307,
    CCC_E_SSL_CN_TOO_LONG = 308,
    CCC_E_SSL_CN_MALFORMED = 309,
    CCC_E_SSL_CN_CHANGED = 310,
    CCC_E_SSL_READ = 311,
    CCC_E_SSL_WRITE = 312,
    CCC_E_SSL_FINGERPRINT = 313,
    /* 314 to 342: the TLS library's verdict on the server's chain. */
    CCC_E_SSL_NO_ISSUER_CERT = 314,
    CCC_E_SSL_CERT_SIGNATURE_UNREADABLE = 315,
    CCC_E_SSL_ISSUER_KEY_UNREADABLE = 316,
    CCC_E_SSL_CERT_SIGNATURE = 317,
    CCC_E_SSL_CERT_NOT_YET_VALID = 318,
    CCC_E_SSL_CERT_EXPIRED = 319,
    CCC_E_SSL_CERT_NOT_BEFORE = 320,
    CCC_E_SSL_CERT_NOT_AFTER = 321,
    CCC_E_SSL_OUT_OF_MEM = 322,
    CCC_E_SSL_SELF_SIGNED = 323,
    CCC_E_SSL_NO_TRUSTED_ROOT = 324,
    CCC_E_SSL_LEAF_SIGNATURE = 325,
    CCC_E_SSL_CHAIN_TOO_LONG = 326,
    CCC_E_SSL_CERT_REVOKED = 327,
    CCC_E_SSL_INVALID_CA = 328,
    CCC_E_SSL_PATH_LENGTH = 329,
    CCC_E_SSL_INVALID_PURPOSE = 330,
    CCC_E_SSL_ROOT_UNTRUSTED = 331, /* also: the user rejected the server */
    CCC_E_SSL_ROOT_REJECTED = 332,
    CCC_E_SSL_CRITICAL_EXTENSION = 333,
    CCC_E_SSL_INVALID_NON_CA = 334,
    CCC_E_SSL_PROXY_PATH_LENGTH = 335,
    CCC_E_SSL_KEYUSAGE_NO_DIGITAL_SIGNATURE = 336,
    CCC_E_SSL_PROXY_CERTIFICATES_NOT_ALLOWED = 337,
    CCC_E_SSL_INVALID_EXTENSION = 338,
    CCC_E_SSL_INVALID_POLICY_EXTENSION = 339,
    CCC_E_SSL_NO_EXPLICIT_POLICY = 340,
    CCC_E_SSL_UNNESTED_RESOURCE = 341,
    CCC_E_SSL_APPLICATION_VERIFICATION = 342,
    CCC_E_SSL_FAILED_TO_GET_CN = 360,
    CCC_E_SSL_UNKNOWN_CA = 361, /* the server refused our certificate's CA */

    CCC_E_CERT_OPEN = 401,
    CCC_E_CERT_CORRUPT = 402,
    CCC_E_CERT_PASSWORD = 403,
    CCC_E_CERT_NOT_YET_VALID = 404,
    CCC_E_CERT_EXPIRED = 405,
    CCC_E_CERT_NO_KEY = 406,
    CCC_E_CERT_NO_CERT = 407,

    CCC_E_REQUEST_SEND_HEADER = 501,
    CCC_E_REQUEST_SEND_BODY = 502,
    CCC_E_REQUEST_CONTENT_LENGTH = 503,
    CCC_E_REQUEST_ALLOC = 504,
    CCC_E_REQUEST_READ_BODY = 505,
    CCC_E_REQUEST_PARSE = 506,
    CCC_E_RESP_MISSING = 507,   /* an attribute is missing */
    CCC_E_RESP_TOO_LARGE = 508, /* a text does not fit its field */
    CCC_E_RESP_OSTRING = 509,   /* tunnel client: an octet string too long */
    CCC_E_RESP_ADDRESS = 510,
    CCC_E_RESP_UINT = 511,
    CCC_E_RESP_INT = 512,
    CCC_E_RESP_BUFFER = 513, /* agent: an octet string too long */

    CCC_E_HELLO = 600,
    CCC_E_UPGRADE_STATUS = 601,
    CCC_E_LOCATION = 650,
    CCC_E_LOCATION_PARSE = 651,
    CCC_E_LOCATION_INSIDE = 652,
    CCC_E_AUTH = 700,
    CCC_E_AUTH_USER_TOO_LONG = 701,
    CCC_E_AUTH_PASSWORD_TOO_LONG = 702,
    CCC_E_AUTH_REFUSED = 703,
    CCC_E_AUTH_METHOD = 704,
    CCC_E_AUTH_ANSWER_TOO_LONG = 705,
    CCC_E_AUTH_UNEXPECTED_AUTHN_STAT = 706,
    CCC_E_MISSING_RSA_TOKEN = 707,
    CCC_E_SETTINGS = 800,
    CCC_E_SETTINGS_ALLOC = 801,
    CCC_E_POLICY_RULES = 802,
    CCC_E_KMP = 900,
    CCC_E_KMP_REFUSED = 901,
    CCC_E_KMP_ENC_KEY_LENGTH = 902,
    CCC_E_KMP_AUTH_KEY_LENGTH = 903,

    CCC_E_ENROLL = 1000,
    CCC_E_ENROLL_REG_KEY_TOO_LONG = 1001,
    CCC_E_ENROLL_PASSWORD_TOO_LONG = 1002,
    CCC_E_ENROLL_ALLOC = 1003,
    CCC_E_ENROLL_FILE_EXISTS = 1004,
    CCC_E_ENROLL_OPEN = 1005,
    CCC_E_ENROLL_WRITE = 1006,
    CCC_E_ENROLL_REG_KEY_MALFORMED = 1007,
    CCC_E_ENROLL_SERVER = 1008,
    CCC_E_ENROLL_UNEXPECTED = 1020,
    /* 1100 to 1103: the gateway's refusal of a certificate login. */
    CCC_E_CLIENT_BAD_FORMAT = 1100,
    CCC_E_CLIENT_INVALID_CERT = 1101,
    CCC_E_CLIENT_DISABLED = 1102,
    CCC_E_CERT_AUTH_NOT_ALLOWED = 1103,
    CCC_E_RENEW_OPEN = 1200,
    CCC_E_RENEW_FSEEK = 1201,
    CCC_E_RENEW_FTELL = 1202,
    CCC_E_RENEW_TOO_BIG = 1203,
    CCC_E_RENEW_CALLOC = 1204,
    CCC_E_RENEW_FREAD = 1205,
    CCC_E_RENEW_PASSWORD_TOO_LONG = 1206,
    CCC_E_RENEW_CALLOC2 = 1207,
    CCC_E_RENEW_UNEXPECTED = 1208,
    CCC_E_RENEW_SERVER = 1209,
    CCC_E_RENEW_REFUSED = 1210,
    CCC_E_RENEW_CALLOC3 = 1211,
    CCC_E_RENEW_OPEN_WRITE = 1212,
    CCC_E_RENEW_WRITE = 1213,

    CCC_E_NAC_HELLO = 1301,
    CCC_E_NAC_HELLO_PORTAL_LIST_ALLOC = 1302,
    CCC_E_NAC_TOO_MANY_PORTALS = 1303,
    CCC_E_NAC_AUTH = 1400,
    CCC_E_AUTH_CALLOC = 1401,
    CCC_E_NAC_AUTH_REJECTED = 1402,
    CCC_E_NAC_WRONG_CREDENTIALS = 1403,
    CCC_E_NAC_AUTH_METHODS = 1500,
    CCC_E_NAC_AUTH_METHOD_UNSUPPORTED = 1501,
    CCC_E_NAC_SETTINGS = 1600,
    CCC_E_NAC_KEEPALIVE = 1700,
    CCC_E_NAC_IP_CHANGED = 1702,
    CCC_E_NAC_CONFIG_CHANGED = 1703,
    CCC_E_NAC_UPGRADE_REQUIRED = 1704,
    CCC_E_NAC_LOGOUT = 1800,
    CCC_E_NAC_SESSION_UNKNOWN = 1801
} ccc_error_code;

/* What the PDP told the agent (filled by hello, method query, authentication
 * and session configuration). */
typedef struct ccc_nac_configuration {
    int32_t cluster_wait_time; /* milliseconds */
    int32_t portal_count;
    char *portals[CCC_NAC_MAX_PORTALS]; /* one heap block, owned through portals[0] */
    char auth_type[CCC_NAC_AUTH_TYPE_LEN];
    int32_t auth_supported;
    int32_t public_key_len;
    unsigned char public_key[CCC_NAC_PUBLIC_KEY_LEN];
    int32_t allow_save_password;
    char login_token[CCC_NAC_LOGIN_TOKEN_LEN];
    int32_t reauth_interval; /* milliseconds */
    int32_t reauth_duration;
    int32_t keepalive_interval; /* milliseconds */
    int32_t keepalive_duration;
} ccc_nac_configuration;

/* A split-tunnel subnet, host byte order; a mask of all ones is a single host. */
typedef struct ccc_subnet {
    uint32_t address;
    uint32_t mask;
} ccc_subnet;

/* ---- Desktop firewall policy of the tunnel client ---- */

#define FW_NAME_LEN 127

/* An inclusive range of IPv4 addresses in host byte order. A list is sorted by
 * address and no two of its ranges overlap or touch. */
typedef struct fw_range {
    struct fw_range *next;
    uint32_t first;
    uint32_t last;
} fw_range;

/* One service of a rule; -1 marks a port (or ICMP type and code) that is not given. */
typedef struct fw_service {
    struct fw_service *next;
    char name[FW_NAME_LEN];
    int32_t protocol;       /* 1 ICMP, 6 TCP, 17 UDP, another IP protocol number, or 0 for "Any" */
    int32_t src_port_first; /* TCP/UDP first source port; ICMP code */
    int32_t src_port_last;
    int32_t port_first; /* TCP/UDP first destination port; ICMP type */
    int32_t port_last;
} fw_service;

#define FW_DIRECTION_IN 0  /* the destination side carries the user groups */
#define FW_DIRECTION_OUT 1 /* the source side carries the user groups */
#define FW_ACTION_BLOCK 0
#define FW_ACTION_ENCRYPT 1
#define FW_ACTION_ACCEPT 2
#define FW_TRACK_NONE 0
#define FW_TRACK_LOG 1
#define FW_TRACK_ALERT 2

/* One rule of the policy, in the order of the policy text. */
typedef struct fw_rule {
    struct fw_rule *next;
    char name[FW_NAME_LEN]; /* the rule's attribute text, leading ":" included */
    int32_t direction;
    char *groups; /* user-group names, each NUL-terminated, then an empty name */
    fw_range *local;
    fw_range *peer;
    int32_t peer_negated;
    fw_service *services;
    int32_t services_negated;
    int32_t action;
    int32_t track;
} fw_rule;

/* One session per conversation with a server, allocated zero-filled by the
 * constructors and released by ccc_destroy. */
typedef struct ccc_session {
    int32_t nac_mode;
    int32_t request_id;
    int32_t hold_connection;
    ccc_nac_configuration nac;
    int32_t timeout; /* seconds; 0 means CCC_DEFAULT_TIMEOUT */
    char host[CCC_HOST_LEN];
    int32_t port;
    int32_t verify_mode;
    char fingerprint[CCC_FINGERPRINT_LEN];
    char cn[CCC_CN_LEN];
    char proxy_host[CCC_PROXY_HOST_LEN];
    int32_t proxy_port; /* 0 means CCC_DEFAULT_PROXY_PORT */
    int32_t sock;
    uint32_t local_addr; /* host byte order */
    int32_t location_inside;
    uint32_t peer_addr; /* host byte order */
    SSL_CTX *ssl_ctx;
    SSL_SESSION *ssl_session;
    SSL *ssl;
    int32_t error;
    int32_t need_cert_renew;
    char error_desc[CCC_ERROR_DESC_LEN];
    int32_t upgrade_mode;
    char upgrade_version[CCC_UPGRADE_VERSION_LEN];
    char upgrade_url[CCC_UPGRADE_URL_LEN];
    int32_t state;
    char cert_url[CCC_CERT_URL_LEN];
    char session_id[CCC_SESSION_ID_LEN];
    char prompt[CCC_PROMPT_LEN];
    char client_version[CCC_CLIENT_VERSION_LEN];

    /* Tunnel client: office mode, key management and subnets. */
    int32_t net_changed;
    int32_t subnet_count;
    ccc_subnet *subnets; /* owned */
    char range_policy_id[CCC_POLICY_ID_LEN];
    uint32_t om_addr;
    uint32_t om_subnet_mask;
    char om_domain_name[CCC_DOMAIN_NAME_LEN];
    uint32_t om_dns0;
    uint32_t om_dns1;
    uint32_t om_dns2;
    uint32_t expiration; /* seconds since 1970 */
    int32_t nattport;
    char authalg[CCC_ALG_NAME_LEN];
    int32_t auth_key_len;
    char encalg[CCC_ALG_NAME_LEN];
    int32_t enc_key_len;
    uint32_t encsa_spi;
    unsigned char encsa_enc_key[CCC_KEY_LEN];
    unsigned char encsa_auth_key[CCC_KEY_LEN];
    uint32_t decsa_spi;
    unsigned char decsa_enc_key[CCC_KEY_LEN];
    unsigned char decsa_auth_key[CCC_KEY_LEN];

    X509 *client_cert;    /* owned */
    EVP_PKEY *client_key; /* owned */

    /* Tunnel client: settings and policy. */
    int32_t policy_changed;
    char user_groups_policy_id[CCC_POLICY_ID_LEN];
    char *user_groups; /* owned; names each NUL-terminated, then "" */
    char desktop_policy_id[CCC_POLICY_ID_LEN];
    fw_rule *fw_rules; /* owned */

    /* The status code of the proxy's answer to the last CONNECT; 0 when there
     * was no proxy or its answer had no readable status line. */
    int32_t proxy_status;
    /* The proxy's IPv4 address (host byte order) as last connected through; 0
     * without a proxy. Kept out of the split-tunnel subnets as the gateway's is. */
    uint32_t proxy_addr;
} ccc_session;

/* ---- Library frame ---- */

/* Receives every log line of the library: the calling function's name, a source
 * line and a printf-style format with its arguments. The result is not used. */
typedef int (*ccc_log_func)(const char *func, unsigned long line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

extern ccc_log_func g_loggingFunctionln;
extern int32_t ccc_debug_level;
extern FILE *ccc_err_fp;
extern int32_t ssl_ccc_index;
extern int32_t ccc_rsa_idx;

void ccc_lib_init(void);
void ccc_lib_destroy(void);
void setLogfunc(ccc_log_func hook);
int ccc_log(const char *func, unsigned long line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int ccc_logln(const char *func, unsigned long line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ccc_cleanse_buf(void *buffer, size_t length);

/* ---- Session construction, destruction and accessors ---- */

ccc_session *ccc_nac_init(const char *host, int32_t port, int32_t timeout, const char *fingerprint,
                          const char *cn, const char *client_version);
ccc_session *ccc_init(const char *host, int32_t port, int32_t timeout, const char *fingerprint,
                      const char *cn, const char *client_version);
void ccc_destroy(ccc_session *s);

int32_t ccc_error(ccc_session *s);
void ccc_error_set(ccc_session *s, int32_t code);
const char *ccc_error_msg(ccc_session *s);
void ccc_proxy(ccc_session *s, const char *proxy_host, int32_t proxy_port);
void ccc_set_session_id(ccc_session *s, const char *id);
void ccc_get_session_id(ccc_session *s, const char **id, size_t *length);
ccc_nac_configuration *ccc_nac_configurations(ccc_session *s);
char *ccc_getUpgradeUrl(ccc_session *s);
int32_t ccc_upgrade(ccc_session *s, char **version, char **url);
uint32_t ccc_local(ccc_session *s);
uint32_t ccc_peer(ccc_session *s);
int32_t ccc_need_cert_renew(ccc_session *s);

/* ---- Set format ---- */

/* One parenthesised group of a set-format text. attr and name point into the
 * parsed text, which must outlive the tree; neither is NUL-terminated. */
typedef struct setlite_child {
    const char *attr;
    uint32_t attr_len;
    const char *name;
    uint32_t name_len;
    struct setlite_child *child;
    struct setlite_child *next;
} setlite_child;

extern int32_t setlite_debug;

setlite_child *setlite_read(const char *text, uint32_t *position, int32_t *remaining);
setlite_child *setlite_first(setlite_child *node, const char *attr, uint32_t attr_len);
setlite_child *setlite_next(setlite_child *node, const char *attr, uint32_t attr_len);
const char *setlite_getattr(setlite_child *node, uint32_t *length);
const char *setlite_getname(setlite_child *node, uint32_t *length);
/* size > 0: target is a char buffer of size bytes; size == 0: target is a FILE* (or none). */
int32_t setlite_print(setlite_child *node, void *target, int32_t size);
void setlite_free(setlite_child *node);

/* ---- TLS transport and server verification ---- */

int btoe(char *output, const unsigned char *block);
int ssl_connect(ccc_session *s, int32_t use_client_cert);
void ssl_close(ccc_session *s);
int ccc_verify(ccc_session *s, char *fingerprint_out, char *cn_out);
int read_buf(ccc_session *s, void *buffer, int32_t count);
int write_buf(ccc_session *s, const void *buffer, int32_t length);
int set_blocking(ccc_session *s, int32_t blocking);

/* ---- Request exchange ---- */

/* One POST of `body` and the parsed reply, or none (reason in the session's error).
 * The reply buffer (NUL-terminated, *reply_len_out bytes) is handed over through
 * *reply_out as soon as its length is known, also when reading or parsing it fails;
 * the caller frees the tree first, then wipes and frees the buffer. Both the request
 * and the reply body are logged. The whole exchange, connection included, ends with
 * CCC_E_NETWORK_TIMEOUT once six times the session's time-out has passed. */
setlite_child *request(ccc_session *s, const char *body, int32_t use_client_cert, char **reply_out,
                       int32_t *reply_len_out);

/* Flags of request_ex for bodies that must stay out of the log. */
#define CCC_REQ_QUIET_BODY 0x1  /* the request carries credentials in reversible form */
#define CCC_REQ_QUIET_REPLY 0x2 /* the reply carries key material */

/* request() with `flags` (CCC_REQ_QUIET_*, or-ed); request() is request_ex(..., 0). */
setlite_child *request_ex(ccc_session *s, const char *body, int32_t use_client_cert, char **reply_out,
                          int32_t *reply_len_out, int flags);
int read_version(const char *text);

/* ---- Agent operations ---- */

void b2x(unsigned char *buffer, int32_t length);
void x2b(unsigned char *buffer, int32_t length);
int ccc_nac_iter(ccc_session *s);
int nac_get_auth_methods(ccc_session *s);
int nac_get_session_config(ccc_session *s);
int ccc_nac_auth_step(ccc_session *s, unsigned int method, const char *credentials, char **challenge);
int auth_parse_resp_header(ccc_session *s, setlite_child *response_header);
int ccc_nac_start_reauth(ccc_session *s);
void e(unsigned char *buffer, int32_t length);
void d(unsigned char *buffer, int32_t length);
int ccc_nac_send_keepalive(ccc_session *s);
int ccc_nac_logout(ccc_session *s);

/* ---- Tunnel client: hello, location, settings and key management ---- */

/* One step of the dialogue with a gateway: CCC_I_CONTINUE, CCC_I_UPGRADE (an
 * upgrade to offer or force; call again), CCC_I_AUTH (authenticate the user with
 * ccc_auth_step, then call again), CCC_I_DONE (a cycle is complete) or -1. */
int ccc_iter(ccc_session *s);
uint32_t ccc_expiration(ccc_session *s);
/* The office-mode values (the domain name as the session's text); returns
 * net_changed. Every output is optional. */
int32_t ccc_net_params(ccc_session *s, uint32_t *om_addr_out, uint32_t *om_subnet_mask_out,
                       char **om_domain_name_out, uint32_t *om_dns0_out, uint32_t *om_dns1_out,
                       uint32_t *om_dns2_out);
/* The security-association values; texts and keys as addresses of the session's
 * fields. Every output is optional. */
int ccc_sa_params(ccc_session *s, int32_t *nattport_out, char **authalg_out, int32_t *auth_key_len_out,
                  char **encalg_out, int32_t *enc_key_len_out, uint32_t *encsa_spi_out,
                  unsigned char **encsa_auth_key_out, unsigned char **encsa_enc_key_out,
                  uint32_t *decsa_spi_out, unsigned char **decsa_auth_key_out,
                  unsigned char **decsa_enc_key_out);
/* The split-tunnel subnets: first returns 1 with subnet 0 (0 when there is none);
 * next stores subnet `index` and returns index + 1, 0 past the end. */
int ccc_subnet_first(ccc_session *s, uint32_t *address_out, uint32_t *mask_out);
int ccc_subnet_next(ccc_session *s, int32_t index, uint32_t *address_out, uint32_t *mask_out);

/* ---- Tunnel client: user authentication ---- */

/* One authentication exchange with the gateway. method: 0 user and password, 1
 * PKCS#12 file and its password, 2 user name alone, 3 answer to the last prompt,
 * 4 the certificate and key installed on the session. credentials: one or two
 * texts, each ended by a NUL (not read by method 4). 0: accepted, or a prompt
 * awaits its answer (*challenge_out, when given, points at it; none otherwise);
 * -1 with the reason in the session's error. */
int ccc_auth_step(ccc_session *s, unsigned int method, const char *credentials, char **challenge_out);
/* The user-and-password body (body_size bytes at body); with_password 0 sends an
 * empty password without looking at the second text. */
int create_user_pass_req(ccc_session *s, const char *credentials, char *body, size_t body_size,
                         int with_password);
/* The private key and certificate of a PKCS#12 structure: 1 with both (the caller
 * owns them), 0 with the session's error
 * CCC_E_CERT_PASSWORD, CCC_E_CERT_NO_KEY or CCC_E_CERT_NO_CERT. */
int ccc_pkcs12_parse(ccc_session *s, PKCS12 *p12, const char *password, EVP_PKEY **key_out, X509 **cert_out);
/* Installs a client certificate and key, which the session then owns, releasing
 * the ones held before. */
void ccc_set_c_cert_and_key(ccc_session *s, X509 *cert, EVP_PKEY *key);

/* ---- Tunnel client: certificate enrollment, renewal and external keys ---- */

/* Enrollment with ccc_enroll_ex: an existing file at the path is replaced (atomically)
 * instead of failing with CCC_E_ENROLL_FILE_EXISTS. */
#define CCC_ENROLL_REPLACE 0x1

/* Asks the gateway for a certificate in exchange for the one-time registration key
 * and writes it, protected by password, as a PKCS#12 file (mode 0600) at path. The
 * file appears whole or not at all, and an existing file is never overwritten
 * (CCC_E_ENROLL_FILE_EXISTS). 0 when the file was written, -1 otherwise. */
int ccc_enroll(ccc_session *s, const char *reg_key, const char *path, const char *password);
/* ccc_enroll with CCC_ENROLL_* flags. */
int ccc_enroll_ex(ccc_session *s, const char *reg_key, const char *path, const char *password, int flags);
/* Sends the PKCS#12 file at path (smaller than 131072 bytes, opened with password)
 * for renewal and replaces it by the renewed one. The old file stays whole until
 * the new one is complete on disk. 0 when the renewed file was written, -1 otherwise. */
int ccc_renew(ccc_session *s, const char *path, const char *password);
/* 0 when password may protect a PKCS#12 file (ccc_password_constraint), -1 otherwise. */
int ccc_is_valid_password(const char *password);
const char *ccc_password_constraint(void);

/* The operations of a private key that stays with the host (a smart card, a key
 * store). sign receives the message digest that the TLS handshake signs (20, 32,
 * 48 or 64 bytes: SHA-1, SHA-256, SHA-384, SHA-512) and writes its PKCS#1 v1.5
 * signature, at most RSA_size(key) bytes, to signature and its length to
 * *signature_length; it returns 1 on success and 0 on failure. release is called
 * once, when the library drops the key. */
typedef struct ccc_key_ops {
    void (*release)(void *handle);
    int (*sign)(void *handle, const unsigned char *data, unsigned int length, unsigned char *signature,
                unsigned int *signature_length, const RSA *key);
} ccc_key_ops;

/* Installs the certificate (DER bytes) and an external RSA key, whose signatures
 * the host's ops make, as the session's client certificate and key, releasing
 * those held before; with no certificate, length 0 and no handle it removes them.
 * 1 on success, 0 on failure (nothing changed; release is not called). */
int ccc_set_cert_and_keys(ccc_session *s, const unsigned char *cert, int32_t cert_len, void *key_handle,
                          const ccc_key_ops *ops);
/* The RSA method of external keys ("CCC RSA method"): signing goes to the host's
 * sign entry, every other private-key operation fails. */
const RSA_METHOD *ccc_rsa_method(void);
int ccc_rsa_sign(int type, const unsigned char *data, unsigned int length, unsigned char *signature,
                 unsigned int *signature_length, const RSA *key);
int ccc_rsa_free(RSA *key);

/* ---- Firewall policy rules ---- */

/* The rules under a desktop policy entry, or none when it has no rule or any part
 * of it is malformed (nothing then stays allocated). Diagnostics go to ccc_logln. */
fw_rule *fw_parse_rules(setlite_child *entry);
void fw_free_rules(fw_rule *list);
void fw_dump_rules(fw_rule *list);
/* The first rule from `rule` on that applies to user_groups (a block of names
 * ending with an empty name, or none); returns the rule after it, none when no
 * rule applies. Every output is optional; spare_out is never written. */
fw_rule *fw_rule_iter(const char *user_groups, int32_t all_users_only, fw_rule *rule, int32_t *matched_out,
                      char **name_out, int32_t *direction_out, fw_range **src_out, int32_t *src_negated_out,
                      fw_range **dst_out, int32_t *dst_negated_out, fw_service **services_out,
                      int32_t *spare_out, int32_t *action_out, int32_t *track_out);
/* fw_rule_iter over the session's rules (from the first when `rule` is none) and
 * user groups; changed_out receives the session's policy_changed flag. */
fw_rule *ccc_fw_rule_iter(ccc_session *s, int32_t all_users_only, fw_rule *rule, int32_t *changed_out,
                          int32_t *matched_out, char **name_out, int32_t *direction_out, fw_range **src_out,
                          int32_t *src_negated_out, fw_range **dst_out, int32_t *dst_negated_out,
                          fw_service **services_out, int32_t *spare_out, int32_t *action_out,
                          int32_t *track_out);
/* The services_negated flag of the rule that ccc_fw_rule_iter reports for the
 * same session, all_users_only and rule: 1 when the rule applies to every service
 * outside its list ("not in"), 0 otherwise or when no rule applies. The iterator
 * has no output for it, and a host that enforces the policy needs it. */
int32_t ccc_fw_services_negated(ccc_session *s, int32_t all_users_only, fw_rule *rule);
fw_range *ccc_fw_range_iter(ccc_session *s, fw_range *range, uint32_t *first_out, uint32_t *last_out);
fw_service *ccc_fw_service_iter(ccc_session *s, fw_service *service, char **name_out, uint8_t *protocol_out,
                                int32_t *src_port_first_out, int32_t *src_port_last_out,
                                int32_t *port_first_out, int32_t *port_last_out);

/* ---- Command-line wrapper and tunnel helper ---- */

#define CCCHL_ATTR_COUNT 12
#define CCCHL_ANSWER_LEN 256 /* the challenge callback's answer buffer */
#define CCCHL_TUNNEL_CONF_LEN 65536
#define CCCHL_TUNNEL_HEADER_LEN 11 /* "0x%08x\n" with the configuration's length */

typedef struct ccchl ccchl;

/* The host's callbacks; any entry may be absent. */
typedef struct ccchl_callbacks {
    void (*verify)(ccchl *h, int result, const char *fingerprint, const char *cn);
    int (*enroll)(ccchl *h, int result);
    int (*renew)(ccchl *h, int result);
    /* 0 goes on with a connection whose gateway offers or demands an upgrade. */
    int (*upgrade)(ccchl *h, ccc_session *s);
    /* 0 when it wrote a terminated answer of at most size - 1 bytes. */
    int (*challenge)(ccchl *h, const char *challenge, char *answer, size_t size);
    /* 0 when the session's client certificate and key are in place. */
    int (*cert_token)(ccchl *h, ccc_session *s);
    void (*connect)(ccchl *h, int result, ccc_session *s);
} ccchl_callbacks;

/* A front end for a host that names its settings as text attributes ("host",
 * "port", "proxyhost", "proxyport", "fingerprint", "cn", "auth", "user",
 * "p12file", "password", "p12pass", "regkey") and takes results through
 * callbacks. Allocated zero-filled by ccchl_init. */
struct ccchl {
    ccc_session *session; /* kept by ccchl_connect */
    int32_t error;        /* 0, the session's error, or -1 for the wrapper's own */
    char *error_msg;
    void *data;
    const char *client_version; /* not copied */
    ccchl_callbacks callbacks;
    int32_t helper_pid;    /* -1 when no helper runs */
    int32_t helper_output; /* read end of the helper's standard output, or -1 */
    int32_t helper_input;  /* write end of the helper's standard input, or -1 */
    char *attributes[CCCHL_ATTR_COUNT];
};

/* Attribute pairs (name, value) end with a NULL name; an unknown name gives none. */
ccchl *ccchl_init(void *data, const char *client_version, const ccchl_callbacks *callbacks, ...);
/* The same with the pairs in an array: name, value, ..., NULL. */
ccchl *ccchl_initv(void *data, const char *client_version, const ccchl_callbacks *callbacks,
                   const char *const *pairs);
void ccchl_destroy(ccchl *h);
/* An unknown name is ignored; a NULL value removes the attribute. */
void ccchl_set(ccchl *h, const char *name, const char *value);
const char *ccchl_get(ccchl *h, const char *name);
int32_t ccchl_error(ccchl *h);
const char *ccchl_error_msg(ccchl *h);
void *ccchl_data(ccchl *h);
void ccchl_verify(ccchl *h);
/* Each returns what its callback returned for the result (0 without a callback). */
int ccchl_enroll(ccchl *h);
/* ccchl_enroll with CCC_ENROLL_* flags (CCC_ENROLL_REPLACE: replace an existing file). */
int ccchl_enroll_ex(ccchl *h, int flags);
int ccchl_renew(ccchl *h);
void ccchl_connect(ccchl *h);
/* With argv (argv[0] the helper's path): writes the session's tunnel configuration
 * to the helper, starting it first when none runs. Without: stops the helper (its
 * input is closed and the call waits until it closes its output). 0 or -1. */
int ccchl_tunnel(ccchl *h, ccc_session *s, char *const argv[]);
/* The read end of the helper's output and its process id; either may be none. */
void ccchl_tunnel_proc_params(ccchl *h, int *output_fd, int *pid);
/* The tunnel configuration text of a session into buf (size bytes): its length,
 * or -1 when a line does not fit. Routes that do not fit as the session holds
 * them are merged where they are adjacent (the same addresses in fewer routes);
 * none is ever left out. */
int ccchl_tunnel_conf(ccc_session *s, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
