// The process-wide cache from key ID text to key, on an ldns red-black tree
// guarded by a mutex of its own. Nothing leaves the cache before
// keycache_destroy, so the keys it hands out stay valid until then.
#include <cstdlib>
#include <cstring>

#include "hsm/internal.h"

namespace {

int compare_ids(const void *a, const void *b) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void free_node(ldns_rbnode_t *node, void *) {
    std::free(const_cast<void *>(node->key));
    keyport_key_free(static_cast<keyport_key *>(const_cast<void *>(node->data)));
    std::free(node);
}

// A node owning a copy of the ID and the key, or nullptr (the key is then
// freed).
ldns_rbnode_t *new_node(const char *id, keyport_key *key) {
    auto *node = static_cast<ldns_rbnode_t *>(std::calloc(1, sizeof(ldns_rbnode_t)));
    char *copy = strdup(id);
    if (node == nullptr || copy == nullptr) {
        std::free(node);
        std::free(copy);
        keyport_key_free(key);
        return nullptr;
    }
    node->key = copy;
    node->data = key;
    return node;
}

}  // namespace

extern "C" {

void keycache_create(hsm_context *ctx) {
    if (ctx == nullptr) return;
    ctx->keycache = ldns_rbtree_create(compare_ids);
    auto *lock = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (lock != nullptr) pthread_mutex_init(lock, nullptr);
    ctx->cache_lock = lock;
    if (ctx->keycache == nullptr || ctx->cache_lock == nullptr) keycache_destroy(ctx);
}

void keycache_destroy(hsm_context *ctx) {
    if (ctx == nullptr) return;
    if (ctx->keycache != nullptr) {
        ldns_traverse_postorder(ctx->keycache, free_node, nullptr);
        ldns_rbtree_free(ctx->keycache);
        ctx->keycache = nullptr;
    }
    if (ctx->cache_lock != nullptr) {
        pthread_mutex_destroy(ctx->cache_lock);
        std::free(ctx->cache_lock);
        ctx->cache_lock = nullptr;
    }
}

const keyport_key *keycache_lookup(hsm_context *ctx, const char *id) {
    if (ctx == nullptr || id == nullptr || ctx->keycache == nullptr || ctx->cache_lock == nullptr) {
        return nullptr;
    }
    {
        keyport::mutex_lock lock(ctx->cache_lock);
        if (ldns_rbnode_t *node = ldns_rbtree_search(ctx->keycache, id); node != nullptr) {
            return static_cast<const keyport_key *>(node->data);
        }
    }
    // The token search takes _hsm_ctx_mutex: never while holding the cache's.
    keyport_key *key = hsm_find_key_by_id(ctx, id);
    if (key == nullptr) return nullptr;
    ldns_rbnode_t *node = new_node(id, key);
    if (node == nullptr) return nullptr;
    keyport::mutex_lock lock(ctx->cache_lock);
    if (ldns_rbtree_insert(ctx->keycache, node) != nullptr) return key;
    // Another thread cached this ID meanwhile: one record per ID, so hand out
    // that one and drop ours.
    free_node(node, nullptr);
    ldns_rbnode_t *existing = ldns_rbtree_search(ctx->keycache, id);
    return existing != nullptr ? static_cast<const keyport_key *>(existing->data) : nullptr;
}

}  // extern "C"
