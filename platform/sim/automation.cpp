/*
 * Answers element queries from maps that hold the nodes, the root of each window and the ids that
 * have been read. Builder calls fill the maps; a query looks an element up by id and yields
 * nothing, or false, when it is unknown or set to fail. Children can be listed once
 * element_for_window or refresh has put the element's id among the read ones.
 */
#include "platform/sim/automation.h"

#include <functional>

namespace zv::platform::sim {

void SimAutomation::cost() {
    Duration d;
    {
        std::lock_guard lock(m_mutex);
        ++m_calls;
        d = m_cost;
    }
    // The lock is released before sleeping: on the simulated clock the sleep can run a scripted
    // action on this same thread, and one that calls back into this object would deadlock on the
    // non-recursive mutex.
    if (d.count() > 0) m_clock.sleep_for(d);
}

bool SimAutomation::available() {
    std::lock_guard lock(m_mutex);
    return m_available;
}

std::optional<ElementRef> SimAutomation::element_for_window(WindowId w) {
    cost();
    std::lock_guard lock(m_mutex);
    if (!m_available) return std::nullopt;
    const auto it = m_roots.find(w);
    if (it == m_roots.end()) return std::nullopt;
    m_cached.insert(it->second);
    return ElementRef{it->second};
}

std::optional<std::vector<ElementRef>> SimAutomation::children(ElementRef e) {
    cost();
    std::lock_guard lock(m_mutex);
    const auto it = m_nodes.find(e.value);
    if (it == m_nodes.end() || it->second.children_fail || !m_cached.contains(e.value)) {
        return std::nullopt;
    }
    std::vector<ElementRef> out;
    out.reserve(it->second.children.size());
    for (std::uint64_t c : it->second.children) out.push_back(ElementRef{c});
    return out;
}

// Reads the rectangle without going through cost(), so it takes no time and is not counted in
// calls().
std::optional<Edges> SimAutomation::bounds(ElementRef e) {
    std::lock_guard lock(m_mutex);
    const auto it = m_nodes.find(e.value);
    if (it == m_nodes.end()) return std::nullopt;
    return it->second.bounds;
}

bool SimAutomation::refresh(ElementRef e) {
    cost();
    std::lock_guard lock(m_mutex);
    const auto it = m_nodes.find(e.value);
    if (it == m_nodes.end() || it->second.refresh_fails) return false;
    m_cached.insert(e.value);
    return true;
}

ElementRef SimAutomation::set_root(WindowId w, std::optional<Edges> bounds) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_next++;
    m_nodes[id] = Node{bounds, {}, false, false};
    m_roots[w] = id;
    return ElementRef{id};
}

ElementRef SimAutomation::add_child(ElementRef parent, std::optional<Edges> bounds) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_next++;
    m_nodes[id] = Node{bounds, {}, false, false};
    m_nodes[parent.value].children.push_back(id);
    return ElementRef{id};
}

void SimAutomation::update(ElementRef e, const std::function<void(Node&)>& change) {
    std::lock_guard lock(m_mutex);
    const auto it = m_nodes.find(e.value);
    // The callback runs with the mutex held, so it must not call this object's methods.
    if (it != m_nodes.end()) change(it->second);
}

void SimAutomation::set_available(bool available) {
    std::lock_guard lock(m_mutex);
    m_available = available;
}

void SimAutomation::set_call_cost(Duration cost) {
    std::lock_guard lock(m_mutex);
    m_cost = cost;
}

std::uint64_t SimAutomation::calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

}  // namespace zv::platform::sim
