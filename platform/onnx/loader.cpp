// Reading ONNX files (protobuf) into the engine's graph.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "platform/onnx/limits.h"
#include "platform/onnx/model.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

// translate refuses higher versions, since operators can change meaning from one operator set to
// the next.
constexpr int64_t kMaxOpset = 16;

Result<Tensor> tensor_from_proto(const ::onnx::TensorProto& p) {
  if (p.data_location() == ::onnx::TensorProto::EXTERNAL)
    return Error(fmt::format("tensor \"{}\" keeps its data outside the file", p.name()));
  const std::vector<int64_t> dims(p.dims().begin(), p.dims().end());
  if (auto st = check_dims(dims, fmt::format("tensor \"{}\"", p.name())); !st) return st.take_error();
  // check_dims has passed, so the optional holds a value. A shape without axes gives 1 element,
  // and one with a zero-length axis gives 0.
  const size_t n = size_t(*checked_elements(dims));
  // The data is checked against the shape before anything is allocated: a few bytes of file
  // must not make the engine ask for gigabytes.
  auto wrong_size = [&] { return Error(fmt::format("tensor \"{}\" has the wrong data size", p.name())); };
  switch (p.data_type()) {
    case ::onnx::TensorProto::FLOAT: {
      // The values sit either in raw_data or in the typed list, and the one in use must match
      // exactly: shape [2,3] needs 24 raw bytes or 6 listed floats.
      if (p.has_raw_data() ? p.raw_data().size() != n * 4 : size_t(p.float_data_size()) != n) return wrong_size();
      Tensor t(DType::F32, Shape(dims));
      // ONNX raw data is little-endian and is copied without swapping, so this expects a
      // little-endian host.
      if (p.has_raw_data()) std::memcpy(t.f32(), p.raw_data().data(), n * 4);
      else
        for (size_t i = 0; i < n; ++i) t.f32()[i] = p.float_data(int(i));
      return t;
    }
    case ::onnx::TensorProto::INT64: {
      if (p.has_raw_data() ? p.raw_data().size() != n * 8 : size_t(p.int64_data_size()) != n) return wrong_size();
      Tensor t(DType::I64, Shape(dims));
      if (p.has_raw_data()) std::memcpy(t.i64(), p.raw_data().data(), n * 8);
      else
        for (size_t i = 0; i < n; ++i) t.i64()[i] = p.int64_data(int(i));
      return t;
    }
    default:
      return Error(fmt::format("tensor \"{}\" has datum type {}, which is not supported", p.name(),
                               ::onnx::TensorProto::DataType_Name(::onnx::TensorProto::DataType(p.data_type()))));
  }
}

Result<Fact> fact_from_value_info(const ::onnx::ValueInfoProto& v, SymbolTable& symbols) {
  Fact f;
  if (!v.type().has_tensor_type()) return Error(fmt::format("value \"{}\" is not a tensor", v.name()));
  const auto& tt = v.type().tensor_type();
  if (tt.elem_type() == ::onnx::TensorProto::FLOAT) f.dtype = DType::F32;
  else if (tt.elem_type() == ::onnx::TensorProto::INT64) f.dtype = DType::I64;
  else
    return Error(fmt::format("value \"{}\" has datum type {}, which is not supported", v.name(),
                             ::onnx::TensorProto::DataType_Name(::onnx::TensorProto::DataType(tt.elem_type()))));
  // Without a shape field the rank stays unknown. A shape field with no dimensions is different:
  // it gives an empty list, which means a scalar.
  if (tt.has_shape()) {
    if (size_t(tt.shape().dim_size()) > kMaxRank)
      return Error(fmt::format("value \"{}\" has {} axes, more than the {} the engine takes", v.name(),
                               tt.shape().dim_size(), kMaxRank));
    DimVec dims;
    for (const auto& d : tt.shape().dim()) {
      if (d.has_dim_value() && (d.dim_value() < 0 || d.dim_value() > kMaxTensorElements))
        return Error(fmt::format("value \"{}\" has the invalid dimension {}", v.name(), d.dim_value()));
      // A number gives a constant and a name gives a symbol. The same name maps to the same symbol
      // throughout the model, so two inputs that both declare "S" have equal time axes. An axis
      // with neither is unknown.
      if (d.has_dim_value()) dims.push_back(Dim::of(d.dim_value()));
      else if (d.has_dim_param() && !d.dim_param().empty()) dims.push_back(Dim::symbol(symbols.sym(d.dim_param())));
      else dims.push_back(Dim::unknown());
    }
    f.shape = std::move(dims);
  }
  return f;
}

Result<Attr> attr_from_proto(const ::onnx::AttributeProto& a) {
  Attr r;
  switch (a.type()) {
    case ::onnx::AttributeProto::INT: r.kind = Attr::Kind::Int; r.i = a.i(); break;
    case ::onnx::AttributeProto::FLOAT: r.kind = Attr::Kind::Float; r.f = a.f(); break;
    case ::onnx::AttributeProto::STRING: r.kind = Attr::Kind::String; r.s = a.s(); break;
    case ::onnx::AttributeProto::INTS: r.kind = Attr::Kind::Ints; r.ints.assign(a.ints().begin(), a.ints().end()); break;
    case ::onnx::AttributeProto::FLOATS: r.kind = Attr::Kind::Floats; r.floats.assign(a.floats().begin(), a.floats().end()); break;
    // Tensors inside attributes pass the same type, shape and size checks as initializers.
    case ::onnx::AttributeProto::TENSOR: {
      auto t = tensor_from_proto(a.t());
      if (!t) return t.take_error();
      r.kind = Attr::Kind::Tensor;
      r.tensor = std::make_shared<Tensor>(std::move(t.value()));
      break;
    }
    case ::onnx::AttributeProto::STRINGS: r.kind = Attr::Kind::Strings; r.strings.assign(a.strings().begin(), a.strings().end()); break;
    // An unread kind stops the load here, so a node is not built with an attribute silently
    // missing.
    default: return Error(fmt::format("attribute \"{}\" has a kind the engine does not read", a.name()));
  }
  return r;
}

// Fills g in a fixed order: initializers, inputs, nodes, outputs, then a check for values nobody
// supplies. Wires are made at the first mention of a name, so a node may read a value that a later
// node produces. On an error g is left partly filled and must be discarded.
Status translate(const ::onnx::ModelProto& m, bool ignore_output_shapes, Graph& g) {
  int64_t opset = -1;
  // The standard operator set goes by either of these two domain names. If it is imported more
  // than once, the last entry counts.
  for (const auto& o : m.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
  if (opset < 0) return Error("the model imports no standard operator set");
  if (opset > kMaxOpset) return Error(fmt::format("operator set {} is newer than the supported {}", opset, kMaxOpset));
  g.opset = int(opset);
  const auto& gp = m.graph();
  if (size_t(gp.node_size()) > kMaxNodes)
    return Error(fmt::format("the graph has {} nodes, more than the {} the engine takes", gp.node_size(), kMaxNodes));
  if (size_t(gp.initializer_size()) + size_t(gp.input_size()) > kMaxWires)
    return Error("the graph has more values than the engine takes");
  // Names resolve through a map; linear search is too slow for large graphs.
  std::map<std::string, int> index;
  // Gives one wire per name, adding it when the name is new.
  auto lookup = [&](const std::string& name) {
    auto it = index.find(name);
    if (it != index.end()) return it->second;
    int w = g.add_wire(name);
    index[name] = w;
    return w;
  };
  // Initializers come before inputs because the input loop recognises them by their constant
  // value.
  for (const auto& init : gp.initializer()) {
    auto t = tensor_from_proto(init);
    if (!t) return Error("cannot translate the graph", t.take_error());
    int w = lookup(init.name());
    g.wires[size_t(w)].fact = Fact::of_const(std::make_shared<Tensor>(std::move(t.value())));
  }
  for (const auto& in : gp.input()) {
    int w = lookup(in.name());
    // Going on would replace the constant's fact with a mere declaration and make callers supply a
    // value the file already holds.
    if (g.wires[size_t(w)].fact.konst) continue;  // an initializer listed as input (older IR)
    auto f = fact_from_value_info(in, g.symbols);
    if (!f) return Error("cannot translate the graph", f.take_error());
    g.wires[size_t(w)].fact = std::move(f.value());
    g.inputs.push_back(w);
  }
  for (int i = 0; i < gp.node_size(); ++i) {
    const auto& np = gp.node(i);
    if (!np.domain().empty() && np.domain() != "ai.onnx")
      return Error(fmt::format("operator {} of domain {} is not supported", np.op_type(), np.domain()));
    // Names that begin with Nv are refused even when find_op knows them, so a file cannot ask for
    // those operators.
    if (!find_op(np.op_type()) || np.op_type().rfind("Nv", 0) == 0)
      return Error(fmt::format("operator {} is not supported", np.op_type()));
    Node n;
    n.op = np.op_type();
    // An unnamed node is called after its operator and position, such as Conv_3, so that errors
    // can point to it.
    n.name = np.name().empty() ? fmt::format("{}_{}", np.op_type(), i) : np.name();
    for (const auto& a : np.attribute()) {
      auto attr = attr_from_proto(a);
      if (!attr) return Error(fmt::format("cannot translate node \"{}\"", n.name), attr.take_error());
      n.attrs[a.name()] = std::move(attr.value());
    }
    if (np.output_size() == 0) return Error(fmt::format("node \"{}\" has no outputs", n.name));
    // An omitted input keeps its place as -1, because the meaning of an input depends on its
    // position.
    for (const auto& s : np.input()) n.in.push_back(s.empty() ? -1 : lookup(s));
    for (const auto& s : np.output()) {
      // An unnamed output still gets a wire, so later outputs keep their positions. It bypasses
      // lookup, where two unnamed outputs would share one wire and be refused as produced twice.
      int w = s.empty() ? g.add_wire(fmt::format("{}:unused{}", n.name, n.out.size())) : lookup(s);
      // A value has at most one producing node, and an initializer has none; order relies on this
      // single producer link.
      if (g.wires[size_t(w)].producer >= 0 || g.wires[size_t(w)].fact.konst)
        return Error(fmt::format("value \"{}\" is produced twice", s));
      // The node is appended after this loop, so the current size is the id it will get.
      g.wires[size_t(w)].producer = int(g.nodes.size());
      n.out.push_back(w);
    }
    g.nodes.push_back(std::move(n));
    // The count up front covers initializers and inputs; wires that nodes add are counted here, so
    // growth stops soon after the cap is passed.
    if (g.wires.size() > kMaxWires) return Error("the graph has more values than the engine takes");
  }
  g.declared_outputs.resize(g.wires.size());
  for (const auto& out : gp.output()) {
    // Uses find rather than lookup, because a new wire here would hide a missing output and
    // outgrow declared_outputs, which has just been sized.
    auto it = index.find(out.name());
    if (it == index.end()) return Error(fmt::format("output \"{}\" is produced by no node", out.name()));
    g.outputs.push_back(it->second);
    if (!ignore_output_shapes) {
      auto f = fact_from_value_info(out, g.symbols);
      // A declaration that cannot be read is dropped without an error, and the output then has no
      // declared fact.
      if (f) g.declared_outputs[size_t(it->second)] = std::move(f.value());
    }
  }
  // lookup accepts any name, so a misspelt input leaves a wire with no producer, constant or model
  // input behind it. This can be told only once the nodes are all read.
  std::vector<bool> is_input(g.wires.size(), false);
  for (int w : g.inputs) is_input[size_t(w)] = true;
  for (size_t w = 0; w < g.wires.size(); ++w)
    if (g.wires[w].producer < 0 && !g.wires[w].fact.konst && !is_input[w])
      return Error(fmt::format("value \"{}\" is used but never produced", g.wires[w].name));
  return ok_status();
}

}  // namespace

Result<Tensor> tensor_from_proto_bytes(std::span<const uint8_t> bytes) {
  ::onnx::TensorProto p;
  if (!p.ParseFromArray(bytes.data(), int(bytes.size()))) return Error("unreadable tensor data");
  return tensor_from_proto(p);
}

Result<InferenceModel> OnnxLoader::model_for_bytes(std::span<const uint8_t> bytes) const {
  // protobuf counts in int; anything near that is no network of ours.
  if (bytes.size() > size_t(INT32_MAX)) return Error("cannot read the ONNX model: the file is too large");
  try {
    ::onnx::ModelProto m;
    // Zero bytes are a valid empty message to protobuf, so they need a test of their own.
    if (bytes.empty() || !m.ParseFromArray(bytes.data(), int(bytes.size())))
      return Error("cannot read the ONNX model: the bytes are not a model");
    // Protobuf accepts a message whose graph field is absent and would hand out an empty default
    // graph.
    if (!m.has_graph()) return Error("cannot read the ONNX model: it has no graph");
    InferenceModel model;
    model.ignore_output_shapes_ = ignore_output_shapes_;
    if (auto r = translate(m, ignore_output_shapes_, model.graph_); !r) return r.take_error();
    return model;
  } catch (const std::bad_alloc&) {
    // protobuf sizes repeated fields from the file; what it cannot hold is no model of ours.
    return Error("cannot read the ONNX model: it needs more memory than there is");
  }
}

// Reads the whole file into memory first. An empty file gives an empty string, which
// model_for_bytes refuses.
Result<InferenceModel> OnnxLoader::model_for_path(const std::filesystem::path& path) const {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error(fmt::format("cannot open {}", path.string()));
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // The span only borrows s, which lives until the call has returned.
  return model_for_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace nuvela::onnx
