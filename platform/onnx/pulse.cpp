// The streaming ("pulsed") form: the model consumes one frame along the time symbol per run.
//
// Each value that has the time symbol in its shape is a stream along that axis. Its offset says
// which whole-sequence frame a run sees: frame n + offset at run n. Padding on the past side
// raises the offset (its frames exist before the first input frame); a convolution with a
// window of w frames lowers it by w - 1, keeping w - 1 frames in a window node whose initial
// content is that padding. A causal network thus comes out with offset 0 at every output: no
// delay. Operators that need the whole time axis (reductions, statistics, strides, picking
// frames) cannot be streamed and are refused with the node's name.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/onnx/analysis.h"
#include "platform/onnx/model.h"
#include "platform/onnx/ops/op.h"

namespace nuvela::onnx {
namespace {

// A value whose length depends on time in a way one frame per run cannot follow (a stride).
constexpr int kUntracked = -2;

// What the pass knows about one wire. Padding of 2 past frames gives offset 2: run 0 already sees
// frame 2 of the padded sequence. A convolution over 3 frames then brings it back to 0. The
// defaults describe a wire without a time axis.
struct StreamInfo {
  int axis = -1;        // time axis of the value, -1 when the value is not a stream
  int64_t offset = 0;   // whole-sequence frame seen at run n is n + offset
  float fill = 0.f;     // value of the padding frames that the offset covers
};

Error refuse(const Node& n, const std::string& why) {
  return Error(fmt::format("the network cannot be streamed: {} node \"{}\" {}", n.op, n.name, why));
}

Attr ints_attr(std::vector<int64_t> v) {
  Attr a;
  a.kind = Attr::Kind::Ints;
  a.ints = std::move(v);
  return a;
}

// Rewrites the graph in place, node by node in topological order. info_ runs parallel to the
// graph's wires, so each add_wire() in this class goes with a push to info_. Nodes are appended
// during the walk, and a Node reference taken before that must be fetched again by index.
class Pulser {
 public:
  Pulser(Graph& g, Symbol s) : g_(g), sym_(s.id) {}

  Status run() {
    info_.assign(g_.wires.size(), StreamInfo{});
    for (size_t w = 0; w < g_.wires.size(); ++w) {
      // Axes are read from the shape of every wire before any node is visited, because visit()
      // also looks at the axes of its outputs.
      auto a = time_axis(int(w));
      if (!a) return a.take_error();
      info_[w].axis = *a;
    }
    auto ord = g_.order();
    if (!ord) return ord.take_error();
    // The order was taken before any insertion, so the added window and slice nodes are not
    // visited; their wires get a StreamInfo when they are made.
    for (int id : *ord)
      if (auto s = visit(id); !s) return s;
    auto users = g_.consumers();
    for (int w : g_.outputs)
      if (info_[size_t(w)].offset != 0)
        return Error(fmt::format("the network cannot be streamed: output \"{}\" would be delayed by {} frames",
                                 g_.wires[size_t(w)].name, -info_[size_t(w)].offset));
    return ok_status();
  }

 private:
  Graph& g_;
  int sym_;
  std::vector<StreamInfo> info_;

  // Finds the axis whose length is the symbol plus a constant. T + 2 after a padding or T - 2
  // after a convolution is accepted, while 2 * T or a second axis with T is an error. An unknown
  // length that still names the symbol gives kUntracked, which visit() refuses when a streamed
  // node reads or writes the value.
  Result<int> time_axis(int w) {
    const Fact& f = g_.wires[size_t(w)].fact;
    if (!f.shape) return -1;
    int axis = -1;
    for (size_t i = 0; i < f.shape->size(); ++i) {
      const Dim& d = (*f.shape)[i];
      if (!d.known && d.sym == sym_) return kUntracked;
      if (!d.known || d.sym != sym_) continue;
      if (axis >= 0 || d.coef != 1)
        return Error(fmt::format("the network cannot be streamed: value \"{}\" [{}] mixes the time axis with others",
                                 g_.wires[size_t(w)].name, dims_to_string(*f.shape, &g_.symbols)));
      axis = int(i);
    }
    return axis;
  }

  const StreamInfo& in(const Node& n, size_t i) {
    static const StreamInfo none;
    return n.input(i) < 0 ? none : info_[size_t(n.in[i])];
  }

  // Gives nothing as soon as one element still contains a symbol, so a bound equal to the sequence
  // length is not taken for a constant.
  std::optional<std::vector<int64_t>> const_ints(int w) {
    if (w < 0) return std::nullopt;
    auto v = g_.wires[size_t(w)].fact.ints();
    if (!v) return std::nullopt;
    std::vector<int64_t> out;
    for (const Dim& d : *v) {
      if (!d.is_const()) return std::nullopt;
      out.push_back(d.off);
    }
    return out;
  }

  int const_wire(const std::string& name, std::vector<int64_t> v) {
    auto t = std::make_shared<Tensor>(Tensor::from_i64(Shape{int64_t(v.size())}, v));
    info_.push_back(StreamInfo{});
    return g_.add_wire(name, Fact::of_const(t));
  }

  // Window node in front of input 0 of node `id`, keeping frames - 1 earlier frames.
  void insert_window(int id, int axis, int64_t frames, std::vector<float> initial) {
    Node win;
    win.name = g_.nodes[size_t(id)].name + ".time_window";
    win.op = "NvStreamWindow";
    Attr a;
    a.kind = Attr::Kind::Int;
    a.i = axis;
    win.attrs["axis"] = a;
    a.i = frames;
    win.attrs["frames"] = a;
    Attr f;
    f.kind = Attr::Kind::Floats;
    f.floats = std::move(initial);
    win.attrs["initial"] = f;
    win.in = {g_.nodes[size_t(id)].in[0]};
    int out = g_.add_wire(win.name);
    win.out = {out};
    g_.wires[size_t(out)].producer = int(g_.nodes.size());
    info_.push_back(StreamInfo{axis, 0, 0.f});
    g_.nodes.push_back(std::move(win));
    g_.nodes[size_t(id)].in[0] = out;
  }

  Status visit(int id) {
    Node& n = g_.nodes[size_t(id)];
    bool any = false;
    int64_t offset = 0;
    for (size_t i = 0; i < n.in.size(); ++i)
      if (in(n, i).axis == kUntracked) return refuse(n, "receives a value whose time axis the streaming form cannot follow");
    for (size_t i = 0; i < n.in.size(); ++i)
      if (in(n, i).axis >= 0) {
        // Streams that meet in a node must show the same frame. A padded branch at offset 2 joined
        // with its unpadded source at offset 0 is refused; once a causal convolution has used up
        // the padding, both are at 0 and can be added.
        if (any && in(n, i).offset != offset) return refuse(n, "joins streams that are not aligned in time");
        any = true;
        offset = in(n, i).offset;
      }
    if (!any) return ok_status();
    // A copy, since const_wire() and insert_window() grow info_ and could invalidate a reference.
    // Its axis is -1 when the stream enters through another input.
    const StreamInfo x = in(n, 0);
    int a = x.axis;
    int64_t out_offset = 0;
    float out_fill = 0.f;
    // Padding frames are not sent as data, only counted in the offset, so an operator without a
    // rule for them would let them vanish. Pad may add to the count and Conv uses it up.
    if (offset != 0 && n.op != "Pad" && n.op != "Conv")
      return refuse(n, fmt::format("receives {} frames of padding along time that no convolution consumes", offset));

    if (n.op == "Pad") {
      if (a < 0) return refuse(n, "pads a value computed from the time axis");
      auto pads = g_.opset < 11 ? n.get_ints("pads") : const_ints(n.input(1));
      if (!pads) return refuse(n, "has paddings that are not constant");
      // ONNX lists the paddings at the start of all axes, then those at the end. For rank 3 with
      // time on axis 2, entry 2 is the past side and entry 5 the future side.
      size_t r = pads->size() / 2;
      int64_t before = (*pads)[size_t(a)];
      if (before < 0) return refuse(n, "cuts frames off the start of the time axis");
      float value = 0.f;
      if (g_.opset < 11) value = n.get_float("value", 0.f);
      else if (n.input(2) >= 0) {
        auto k = g_.wires[size_t(n.in[2])].fact.konst;
        if (!k) return refuse(n, "has a padding value that is not constant");
        value = k->dtype() == DType::F32 ? k->f32()[0] : float(k->i64()[0]);
      }
      if (offset > 0 && before > 0 && value != x.fill) return refuse(n, "stacks paddings of different values along time");
      (*pads)[size_t(a)] = 0;
      (*pads)[size_t(a) + r] = 0;  // future frames never come in the streaming form
      if (g_.opset < 11) n.attrs["pads"] = ints_attr(*pads);
      else g_.nodes[size_t(id)].in[1] = const_wire(n.name + ".stream_pads", *pads);
      out_offset = offset + before;
      out_fill = before > 0 ? value : x.fill;
    } else if (n.op == "Conv" || n.op == "ConvTranspose") {
      if (auto s = conv(id, offset, x, out_offset); !s) return s;
    } else if (n.op == "GRU") {
      int want = n.get_int("layout", 0) != 0 ? 1 : 0;
      if (a != want) return refuse(n, "runs over an axis other than time");
      for (size_t i = 1; i < n.in.size(); ++i)
        if (in(n, i).axis >= 0) return refuse(n, "takes weights or states that change with time");
      Attr c;
      c.kind = Attr::Kind::Int;
      c.i = 1;
      n.attrs["nv_carry_state"] = c;
    } else if (n.op == "ReduceMean" || n.op == "ReduceSum" || n.op == "ReduceMax") {
      auto axes = n.get_ints("axes");
      if (!axes) axes = const_ints(n.input(1));
      size_t r = g_.wires[size_t(n.in[0])].fact.shape->size();
      // Axes that are absent, empty or not constant count as a reduction over time, so the node is
      // refused.
      bool over_time = !axes || axes->empty();
      if (axes)
        for (int64_t ax : *axes) over_time = over_time || norm_axis(ax, r) == size_t(a);
      if (over_time && a >= 0) return refuse(n, "reduces over the time axis");
    } else if (n.op == "Softmax") {
      size_t r = g_.wires[size_t(n.in[0])].fact.shape->size();
      size_t ax = *norm_axis(n.get_int("axis", g_.opset >= 13 ? -1 : 1), r);
      // From opset 13 on, only the named axis is normalised; before that, it and the axes after it
      // are treated as one. With axis 1 and time on axis 2, opset 13 accepts and opset 12 refuses.
      if (g_.opset >= 13 ? ax == size_t(a) : size_t(a) >= ax) return refuse(n, "normalises over the time axis");
    } else if (n.op == "BatchNormalization") {
      if (a == 1) return refuse(n, "normalises with time as the channel axis");
    } else if (n.op == "MaxPool" || n.op == "AveragePool" || n.op == "GlobalAveragePool") {
      if (a == 1 || (a >= 2 && n.op == "GlobalAveragePool")) return refuse(n, "pools over the time axis");
      if (a >= 2) {
        // Spatial attributes leave out the batch and channel axes. For [N,C,T,F] time is entry 0:
        // a kernel of {1,4} with strides {1,4} pools each frame by itself and passes, {2,2} does
        // not. A missing entry counts as 1.
        size_t sp = size_t(a) - 2;
        auto k = n.get_ints("kernel_shape").value_or(std::vector<int64_t>());
        auto s = n.get_ints("strides").value_or(std::vector<int64_t>());
        if ((sp < k.size() && k[sp] != 1) || (sp < s.size() && s[sp] != 1)) return refuse(n, "pools over the time axis");
      }
    } else if (n.op == "Concat") {
      // The output's axis: the first input may be a constant.
      int b = info_[size_t(n.out[0])].axis;
      size_t r = g_.wires[size_t(n.out[0])].fact.shape->size();
      if (b >= 0 && norm_axis(n.get_int("axis", 0), r) == size_t(b)) return refuse(n, "concatenates along the time axis");
    } else if (n.op == "Gather" || n.op == "Split") {
      size_t r = g_.wires[size_t(n.in[0])].fact.shape->size();
      if (a >= 0 && norm_axis(n.get_int("axis", 0), r) == size_t(a)) return refuse(n, "picks frames along the time axis");
      if (n.op == "Gather" && in(n, 1).axis >= 0) return refuse(n, "takes indices that change with time");
    } else if (n.op == "Slice") {
      if (auto s = slice(id, a); !s) return s;
    } else if (n.op == "Reshape" || n.op == "Flatten") {
      int b = info_[size_t(n.out[0])].axis;
      const DimVec& di = *g_.wires[size_t(n.in[0])].fact.shape;
      const DimVec& dout = *g_.wires[size_t(n.out[0])].fact.shape;
      // Data is row-major, so time stays intact when the axes before it hold the same number of
      // elements on both sides. [B,T,4,8] to [B,T,32] compares B with B; [B,C,T] to [B,T,C]
      // compares B * C with B and is refused.
      if (a < 0 || b < 0 || !(product(di, 0, size_t(a)) == product(dout, 0, size_t(b))))
        return refuse(n, "mixes the time axis with others");
    } else if (n.op == "MatMul") {
      size_t r = g_.wires[size_t(n.in[0])].fact.shape->size();
      if (in(n, 1).axis >= 0) return refuse(n, "multiplies by a right operand that changes with time");
      if (a >= 0 && size_t(a) + 1 == r) return refuse(n, "sums over the time axis");
    } else if (n.op == "Gemm") {
      if (in(n, 1).axis >= 0 || in(n, 2).axis >= 0) return refuse(n, "multiplies two values that change with time");
      if (a != (n.get_int("transA", 0) ? 1 : 0)) return refuse(n, "sums over the time axis");
    }
    for (int w : g_.nodes[size_t(id)].out)
      if (info_[size_t(w)].axis == kUntracked) return refuse(g_.nodes[size_t(id)], "changes the length of the time axis");
    // After a transposed convolution with a window, out names the wire of the full window output.
    // The original wire keeps the offset 0 it started with, which is the right one for it.
    for (int w : g_.nodes[size_t(id)].out) {
      info_[size_t(w)].offset = info_[size_t(w)].axis >= 0 ? out_offset : 0;
      info_[size_t(w)].fill = out_fill;
    }
    return ok_status();
  }

  // A slice along time is streamable when it keeps the frames from the first on and only cuts
  // trailing ones (those a transposed convolution adds): the streaming form never makes them.
  Status slice(int id, int a) {
    Node& n = g_.nodes[size_t(id)];
    if (a < 0) return ok_status();
    auto starts = const_ints(n.input(1)), ends = const_ints(n.input(2));
    auto axes = const_ints(n.input(3)), steps = const_ints(n.input(4));
    if (g_.opset < 10) {
      starts = n.get_ints("starts");
      ends = n.get_ints("ends");
      axes = n.get_ints("axes");
    }
    if (!starts || !ends) return refuse(n, "has bounds that are not constant");
    size_t r = g_.wires[size_t(n.in[0])].fact.shape->size();
    bool changed = false;
    for (size_t i = 0; i < starts->size(); ++i) {
      size_t ax = *norm_axis(axes ? (*axes)[i] : int64_t(i), r);
      if (ax != size_t(a)) continue;
      bool head_kept = (*starts)[i] == 0 && (!steps || (*steps)[i] == 1);
      bool to_end = (*ends)[i] >= std::numeric_limits<int32_t>::max();
      if (!head_kept || (!to_end && (*ends)[i] >= 0)) return refuse(n, "picks frames along the time axis");
      // A negative end such as -2 would cut a single frame down to nothing; opening the end keeps
      // it.
      if (!to_end) {
        (*ends)[i] = std::numeric_limits<int64_t>::max();
        changed = true;
      }
    }
    if (changed) {
      if (g_.opset < 10) n.attrs["ends"] = ints_attr(*ends);
      else {
        int w = const_wire(n.name + ".stream_ends", *ends);
        g_.nodes[size_t(id)].in[2] = w;
      }
    }
    return ok_status();
  }

  Status conv(int id, int64_t offset, const StreamInfo& x, int64_t& out_offset) {
    Node& n = g_.nodes[size_t(id)];
    int a = x.axis;
    bool transposed = n.op == "ConvTranspose";
    if (a == 0) {  // time along the batch axis: frames are independent
      if (offset != 0) return refuse(n, "receives padding along its batch axis");
      out_offset = 0;
      return ok_status();
    }
    if (a == 1) return refuse(n, "has time as its channel axis");
    // A stream that enters only through the weights or the bias leaves a at -1 and is refused
    // here, so size_t(a) - 2 below is a real spatial index.
    if (in(n, 1).axis >= 0 || in(n, 2).axis >= 0) return refuse(n, "has weights that change with time");
    std::string auto_pad = n.get_string("auto_pad", "NOTSET");
    if (auto_pad != "NOTSET" && auto_pad != "VALID") return refuse(n, "pads automatically along time");
    if (transposed && n.has("output_shape")) return refuse(n, "sets an output shape along time");
    const DimVec& w = *g_.wires[size_t(n.in[1])].fact.shape;
    size_t nsp = w.size() - 2, sp = size_t(a) - 2;
    auto kernel = n.get_ints("kernel_shape").value_or(std::vector<int64_t>());
    int64_t kt = sp < kernel.size() ? kernel[sp] : w[size_t(a)].off;
    auto get = [&](const char* name, size_t count, int64_t dflt) {
      auto v = n.get_ints(name).value_or(std::vector<int64_t>());
      v.resize(count, dflt);
      return v;
    };
    auto strides = get("strides", nsp, 1), dil = get("dilations", nsp, 1), pads = get("pads", 2 * nsp, 0);
    if (auto_pad == "VALID") std::fill(pads.begin(), pads.end(), 0);
    if (strides[sp] != 1) return refuse(n, "strides along the time axis");
    // Frames the kernel spans: 3 taps with dilation 2 reach over (3 - 1) * 2 + 1 = 5. The past
    // padding is saved before its entry is cleared.
    int64_t eff = (kt - 1) * dil[sp] + 1, before = pads[sp];
    pads[sp] = 0;
    pads[sp + nsp] = 0;
    n.attrs["pads"] = ints_attr(pads);
    if (transposed) {
      if (offset != 0) return refuse(n, "receives padding along time");
      // Padding of a transposed convolution crops its output, so with leading frames dropped,
      // output n needs input n + before, which has not arrived yet.
      if (before > 0) return refuse(n, fmt::format("needs {} future frames: its output would be delayed by {} frames", before, before));
      auto op = get("output_padding", nsp, 0);
      op[sp] = 0;
      n.attrs["output_padding"] = ints_attr(op);
      out_offset = 0;
      if (eff == 1) return ok_status();
      // Window of eff input frames; the output frame that all of them complete is eff - 1.
      insert_window(id, a, eff, std::vector<float>(size_t(eff - 1), 0.f));
      Node& conv = g_.nodes[size_t(id)];
      // With eff = 3 the window yields 5 output frames, and frame 2 is the one that gets a share
      // from all three inputs. The convolution moves to a wire of its own so that the Slice can
      // write to the original one and later readers need no change.
      int full = g_.add_wire(conv.name + ".window_output");
      info_.push_back(StreamInfo{a, 0, 0.f});
      int final_out = conv.out[0];
      conv.out[0] = full;
      g_.wires[size_t(full)].producer = id;
      Node pick;
      pick.name = conv.name + ".newest_frame";
      pick.op = "Slice";
      pick.in = {full, const_wire(pick.name + ".starts", {eff - 1}), const_wire(pick.name + ".ends", {eff}),
                 const_wire(pick.name + ".axes", {a})};
      pick.out = {final_out};
      g_.wires[size_t(final_out)].producer = int(g_.nodes.size());
      g_.nodes.push_back(std::move(pick));
      return ok_status();
    }
    // Frames the window holds at the start: padded-input indices P-(eff-1) .. P-1.
    int64_t P = offset + before;
    // Kernel 3 with 2 frames of past padding gives 2 - 2 = 0. With 1 frame on each side it is 1 -
    // 2 = -1, so one future frame is needed. A positive result is padding left over for a
    // following convolution.
    out_offset = P - (eff - 1);
    if (out_offset < 0)
      return refuse(n, fmt::format("needs {} future frames: its output would be delayed by {} frames", -out_offset, -out_offset));
    if (eff == 1) return ok_status();
    std::vector<float> initial;
    // Indices below before are the convolution's own zero padding, which lies outside the padding
    // received from a Pad. With before = 1, offset = 1 and eff = 3 the window starts as {0, fill}.
    for (int64_t q = P - (eff - 1); q < P; ++q) initial.push_back(q < before ? 0.f : x.fill);
    insert_window(id, a, eff, std::move(initial));
    return ok_status();
  }
};

}  // namespace

Result<PulsedModel> TypedModel::into_pulsed(Symbol axis_symbol, int64_t pulse) && {
  if (pulse != 1) return Error(fmt::format("a pulse of {} frames is not supported, only 1", pulse));
  Graph g = std::move(graph_);
  Pulser p(g, axis_symbol);
  if (auto s = p.run(); !s) return s.take_error();
  // From here on every run has one frame: the symbol becomes 1 and analysis makes every shape
  // concrete (the exporters' shape subgraphs fold away).
  for (int w : g.inputs)
    if (auto& shape = g.wires[size_t(w)].fact.shape)
      for (Dim& d : *shape) d = d.bind(axis_symbol.id, 1);
  // Facts of computed wires describe the whole sequence and the graph before the windows went in,
  // so they are dropped and inferred again. Wires without a producer keep theirs, as no node could
  // give them new ones.
  for (Wire& w : g.wires)
    if (w.producer >= 0) w.fact = Fact();
  if (auto s = analyse_graph(g, false); !s) return Error("cannot build the streaming form", s.take_error());
  if (auto s = check_typed(g); !s) return Error("cannot build the streaming form", s.take_error());
  if (auto s = declutter_graph(g); !s) return s.take_error();
  PulsedModel m;
  // Zero for each output, since Pulser::run() has refused any other offset.
  m.delays_.assign(g.outputs.size(), 0);
  m.graph_ = std::move(g);
  return m;
}

}  // namespace nuvela::onnx
