#pragma once
// The simulated element tree: each window may have a root element with nested children, each with
// a rectangle. A call costs `call_cost` on the clock (the simulated clock just advances), so slow
// programs can be modelled; any element's reads can be made to fail.
//
// As with the real tree, an element's children can only be listed once they were read along with
// it: the window's element comes with its children, any other element after `refresh`.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/automation.h"
#include "platform/clock.h"

namespace zv::platform::sim {

class SimAutomation final : public Automation {
public:
    struct Node {
        std::optional<Edges> bounds;  // absent: reading the rectangle fails
        std::vector<std::uint64_t> children;
        bool children_fail = false;
        bool refresh_fails = false;
    };

    explicit SimAutomation(Clock& clock) : m_clock(clock) {}

    bool available() override;
    std::optional<ElementRef> element_for_window(WindowId w) override;
    std::optional<std::vector<ElementRef>> children(ElementRef e) override;
    std::optional<Edges> bounds(ElementRef e) override;
    bool refresh(ElementRef e) override;

    // Building the tree. Returns the new element.
    ElementRef set_root(WindowId w, std::optional<Edges> bounds);
    ElementRef add_child(ElementRef parent, std::optional<Edges> bounds);
    void update(ElementRef e, const std::function<void(Node&)>& change);
    void set_available(bool available);
    void set_call_cost(Duration cost);
    std::uint64_t calls();

private:
    void cost();

    Clock& m_clock;
    std::mutex m_mutex;
    bool m_available = true;
    Duration m_cost{0};
    std::uint64_t m_calls = 0;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, Node> m_nodes;
    std::map<WindowId, std::uint64_t> m_roots;
    std::set<std::uint64_t> m_cached;
};

}  // namespace zv::platform::sim
