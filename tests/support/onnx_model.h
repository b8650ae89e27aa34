#pragma once
// Tiny ONNX models written by the tests themselves: a protobuf encoder of the few messages a
// model needs (ModelProto, GraphProto, NodeProto, AttributeProto, TensorProto, ValueInfoProto),
// and the models the matting tests run.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace zv::test::onnx {

// Protobuf wire format: varints, length-delimited fields.
class Message {
public:
    Message& varint(int field, std::uint64_t value) {
        key(field, 0);
        put_varint(value);
        return *this;
    }
    Message& bytes(int field, std::string_view value) {
        key(field, 2);
        put_varint(value.size());
        m_out.append(value);
        return *this;
    }
    Message& message(int field, const Message& inner) { return bytes(field, inner.m_out); }
    Message& float32(int field, float value) {
        key(field, 5);
        const auto* p = reinterpret_cast<const char*>(&value);
        m_out.append(p, 4);
        return *this;
    }
    const std::string& data() const { return m_out; }

private:
    void key(int field, int wire) { put_varint(static_cast<std::uint64_t>(field) << 3 | wire); }
    void put_varint(std::uint64_t v) {
        while (v >= 0x80) {
            m_out.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        m_out.push_back(static_cast<char>(v));
    }
    std::string m_out;
};

inline constexpr int kFloat = 1;

// ValueInfoProto of a float tensor; a dimension of -1 is left symbolic.
inline Message tensor_value(std::string_view name, const std::vector<std::int64_t>& dims) {
    Message shape;
    for (const std::int64_t d : dims) {
        Message dim;
        if (d < 0)
            dim.bytes(2, "n");
        else
            dim.varint(1, static_cast<std::uint64_t>(d));
        shape.message(1, dim);
    }
    Message tensor;  // TypeProto.Tensor
    tensor.varint(1, kFloat).message(2, shape);
    Message type;
    type.message(1, tensor);
    Message info;
    info.bytes(1, name).message(2, type);
    return info;
}

// A node with input and output names and attributes.
struct Node {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<Message> attributes;
};

inline Message ints_attribute(std::string_view name, const std::vector<std::int64_t>& values) {
    Message a;
    a.bytes(1, name);
    for (const std::int64_t v : values) a.varint(8, static_cast<std::uint64_t>(v));
    a.varint(20, 7);  // INTS
    return a;
}
inline Message int_attribute(std::string_view name, std::int64_t value) {
    Message a;
    a.bytes(1, name).varint(3, static_cast<std::uint64_t>(value)).varint(20, 2);  // INT
    return a;
}

// A scalar float initializer.
inline Message scalar(std::string_view name, float value) {
    Message t;
    t.varint(2, kFloat).float32(4, value).bytes(8, name);
    return t;
}

inline std::string model(const std::vector<Node>& nodes, const std::vector<Message>& initializers,
                         const Message& input, const Message& output, int opset = 13) {
    Message graph;
    for (const Node& n : nodes) {
        Message node;
        for (const auto& i : n.inputs) node.bytes(1, i);
        for (const auto& o : n.outputs) node.bytes(2, o);
        node.bytes(4, n.op);
        for (const auto& a : n.attributes) node.message(5, a);
        graph.message(1, node);
    }
    graph.bytes(2, "tiny");
    for (const auto& t : initializers) graph.message(5, t);
    graph.message(11, input).message(12, output);
    Message opset_id;
    opset_id.bytes(1, "").varint(2, static_cast<std::uint64_t>(opset));
    Message m;
    m.varint(1, 8).bytes(2, "zarvelle-tests").message(7, graph).message(8, opset_id);
    return m.data();
}

// The matting stand-in: the mean of the three input channels times `scale`, one logit per
// pixel, under the output name given ("output_image" is the one the child asks for).
// `reduce_axes` {1} gives 1024 x 1024 values; {1, 2} gives 1024.
inline std::string channel_mean_model(float scale, std::string_view output_name = "output_image",
                                      std::vector<std::int64_t> reduce_axes = {1}) {
    std::vector<std::int64_t> out_dims = {1, 1, 1024, 1024};
    if (reduce_axes.size() == 2) out_dims = {1, 1, 1, 1024};
    return model({Node{"ReduceMean",
                       {"input_image"},
                       {"mean"},
                       {ints_attribute("axes", reduce_axes), int_attribute("keepdims", 1)}},
                  Node{"Mul", {"mean", "scale"}, {std::string(output_name)}, {}}},
                 {scalar("scale", scale)}, tensor_value("input_image", {1, 3, 1024, 1024}),
                 tensor_value(output_name, out_dims));
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zv::test::onnx
