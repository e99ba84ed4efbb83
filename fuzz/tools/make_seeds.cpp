// Writes the hand-made inputs of the fuzz corpora: one small file per class of damage that the
// parsers must refuse cleanly, plus well-formed seeds to start from. Run from the build folder:
//   fuzz/fuzz_make_seeds <repository>/fuzz/corpus
// The files are committed; running it again rewrites them identically.
#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "murcore/tests/archive_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set by main before the seed functions run; both write overloads build their paths below it.
fs::path g_root;

void write(const std::string& corpus, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / corpus;
  fs::create_directories(dir);
  // Opening without append truncates, so a rerun replaces an older file instead of adding to it.
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
void write(const std::string& corpus, const std::string& name, const std::string& text) {
  write(corpus, name, Bytes(text.begin(), text.end()));
}

// ---- ONNX ---------------------------------------------------------------------------------

struct Model {
  ::onnx::ModelProto m;
  ::onnx::GraphProto* g;
  // g points into the graph that m owns, so a Model has to stay the object it was built as: a copy
  // would carry a pointer to the first one's graph.
  Model() {
    m.set_ir_version(7);
    auto* op = m.add_opset_import();
    // Under opset 12 Pad and Slice take their amounts as input tensors while Unsqueeze still takes
    // axes as an attribute; the nodes below are built in those forms.
    op->set_version(12);
    g = m.mutable_graph();
    g->set_name("seed");
  }
  // A value: dims >= 0 are numbers, -1 is the symbol "S".
  void value(::onnx::ValueInfoProto* v, const std::string& name, std::initializer_list<int64_t> dims, int type) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(type);
    // mutable_shape() marks the shape as present even when dims is empty, so output("y") declares
    // a value of rank 0 rather than one of unknown shape.
    auto* shape = t->mutable_shape();
    for (int64_t d : dims) {
      auto* dim = shape->add_dim();
      if (d == -1) dim->set_dim_param("S");
      else dim->set_dim_value(d);
    }
  }
  Model& input(const std::string& name, std::initializer_list<int64_t> dims, int type = ::onnx::TensorProto::FLOAT) {
    value(g->add_input(), name, dims, type);
    return *this;
  }
  Model& output(const std::string& name, std::initializer_list<int64_t> dims = {}, int type = ::onnx::TensorProto::FLOAT) {
    value(g->add_output(), name, dims, type);
    return *this;
  }
  Model& ints(const std::string& name, std::vector<int64_t> dims, std::vector<int64_t> values) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(::onnx::TensorProto::INT64);
    for (int64_t d : dims) t->add_dims(d);
    for (int64_t v : values) t->add_int64_data(v);
    return *this;
  }
  // count decides how much data is written, dims just what the tensor claims, and nothing ties the
  // two together. Seeds rely on that: dims {1 << 22} with count 1 claims 4194304 elements and
  // carries 4 bytes.
  Model& floats(const std::string& name, std::vector<int64_t> dims, size_t count, float v = 0.5f) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(::onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    std::string raw(count * 4, '\0');
    // ONNX defines raw_data as little-endian, so copying the float's own bytes presumes a
    // little-endian host.
    for (size_t i = 0; i < count; ++i) std::memcpy(&raw[i * 4], &v, 4);
    t->set_raw_data(raw);
    return *this;
  }
  ::onnx::NodeProto* node(const std::string& op, std::initializer_list<std::string> in, std::initializer_list<std::string> out) {
    // The node is returned instead of the model so that attributes can be added to it. This ends a
    // call chain, which is why output() follows as its own statement.
    auto* n = g->add_node();
    n->set_op_type(op);
    for (const auto& s : in) n->add_input(s);
    for (const auto& s : out) n->add_output(s);
    return n;
  }
  Bytes bytes() const {
    std::string s;
    m.SerializeToString(&s);
    return Bytes(s.begin(), s.end());
  }
};

void attr_ints(::onnx::NodeProto* n, const std::string& name, std::initializer_list<int64_t> v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  // The type tells a reader which value field to look at, so it has to match the field filled
  // below.
  a->set_type(::onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}
void attr_int(::onnx::NodeProto* n, const std::string& name, int64_t v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(::onnx::AttributeProto::INT);
  a->set_i(v);
}

void onnx_seeds() {
  const std::string c = "onnx_model";
  // 2^40 fits easily in int64 but not in 32 bits, and a product of two such dimensions, 2^80,
  // overflows 64 bits as well.
  constexpr int64_t kHuge = int64_t(1) << 40;
  {  // elements x type size wraps to a small buffer
    Model m;
    // 2^62 x 4 elements make 2^64, which is 0 in 64-bit arithmetic, while the tensor really
    // carries 16 bytes.
    m.floats("w", {int64_t(1) << 62, 4}, 4).input("x", {4}).node("Add", {"x", "w"}, {"y"});
    m.output("y");
    write(c, "wrap_tensor_elements.onnx", m.bytes());
  }
  {  // a 62-byte file that asks for 17 GB
    Model m;
    auto* t = m.g->add_initializer();
    t->set_name("w");
    t->set_data_type(::onnx::TensorProto::FLOAT);
    // 2^32 floats of 4 bytes are 17179869184 bytes; no data field is set at all.
    t->add_dims(int64_t(1) << 32);
    m.input("x", {1}).node("Add", {"x", "w"}, {"y"});
    m.output("y");
    write(c, "claimed_size_without_data.onnx", m.bytes());
    // Within the cap (16 MiB) but with 4 bytes of data: refused before the 16 MiB are asked for.
    Model w;
    w.floats("w", {int64_t(1) << 22}, 1).input("x", {1}).node("Add", {"x", "w"}, {"y"});
    w.output("y");
    write(c, "data_shorter_than_shape.onnx", w.bytes());
  }
  {  // rank above the inline shape: a declared input, a reshape, an unsqueeze
    Model a;
    a.input("x", {1, 1, 1, 1, 1, 1, 1, 1, 1}).node("Relu", {"x"}, {"y"});
    a.output("y");
    write(c, "rank9_input.onnx", a.bytes());
    Model b;
    b.input("x", {1}).ints("s", {9}, {1, 1, 1, 1, 1, 1, 1, 1, 1}).node("Reshape", {"x", "s"}, {"y"});
    b.output("y");
    write(c, "rank9_reshape.onnx", b.bytes());
    Model u;
    u.input("x", {1, 1, 1, 1, 1, 1, 1, 1});
    // Eight declared dimensions plus two inserted ones give rank 10, so the high rank arises in
    // the node and not in a declaration.
    attr_ints(u.node("Unsqueeze", {"x"}, {"y"}), "axes", {0, 1});
    u.output("y");
    write(c, "rank10_unsqueeze.onnx", u.bytes());
  }
  {  // negative and huge dimensions from shapes, pads, slices, convolutions
    Model r;
    // -2 x -3 is 6, the element count of x, so comparing the products alone would accept this
    // shape; the sign of each dimension has to be looked at.
    r.input("x", {6}).ints("s", {2}, {-2, -3}).node("Reshape", {"x", "s"}, {"y"});
    r.output("y");
    write(c, "negative_reshape.onnx", r.bytes());
    Model h;
    h.input("x", {1}).ints("s", {2}, {int64_t(1) << 62, 4}).node("Reshape", {"x", "s"}, {"y"});
    h.output("y");
    write(c, "huge_reshape.onnx", h.bytes());
    Model k;
    k.ints("s", {1}, {-5}).node("ConstantOfShape", {"s"}, {"y"});
    k.output("y");
    write(c, "negative_constant_of_shape.onnx", k.bytes());
    Model k2;
    k2.ints("s", {3}, {kHuge, kHuge, 3}).node("ConstantOfShape", {"s"}, {"y"});
    k2.output("y");
    write(c, "huge_constant_of_shape.onnx", k2.bytes());
    Model p;
    // Pads list the starts of all axes first, then the ends: for two axes {0, kHuge, 0, 0} puts
    // 2^40 elements before axis 1.
    p.input("x", {1, 4}).ints("p", {4}, {0, kHuge, 0, 0}).node("Pad", {"x", "p"}, {"y"});
    p.output("y");
    write(c, "huge_pads.onnx", p.bytes());
    Model pc;
    // Axis 1 becomes 4 + 2^40 - 2^40 = 4, an ordinary output size that hides the extreme amounts
    // on either side.
    pc.input("x", {1, 4}).ints("p", {4}, {0, kHuge, 0, -kHuge}).node("Pad", {"x", "p"}, {"y"});
    pc.output("y");
    write(c, "pads_cancelling.onnx", pc.bytes());
    Model p2;
    // Removing 9 elements from an axis of 4 leaves a length of -5.
    p2.input("x", {1, 4}).ints("p", {4}, {0, -9, 0, 0}).node("Pad", {"x", "p"}, {"y"});
    p2.output("y");
    write(c, "negative_pads.onnx", p2.bytes());
    Model s;
    // The distance from INT64_MIN to INT64_MAX does not fit in int64, so the bounds have to be
    // clamped to the axis length of 4 before they are subtracted. The negative step makes the
    // slice run backwards.
    s.input("x", {4, 4}).ints("st", {1}, {INT64_MIN}).ints("en", {1}, {INT64_MAX}).ints("ax", {1}, {1})
        .ints("sp", {1}, {-3});
    s.node("Slice", {"x", "st", "en", "ax", "sp"}, {"y"});
    s.output("y");
    write(c, "slice_extreme_steps.onnx", s.bytes());
    Model cv;
    // The kernel is 1x1, so the dilation of 2^40 on the time axis is multiplied by zero and the
    // kernel extent stays 1. The pads act on the last axis, whose width becomes 4 + 2 x 2^40.
    cv.input("x", {1, 1, -1, 4}).floats("w", {1, 1, 1, 1}, 1);
    auto* n = cv.node("Conv", {"x", "w"}, {"y"});
    attr_ints(n, "pads", {0, kHuge, 0, kHuge});
    attr_ints(n, "dilations", {kHuge, 1});
    cv.output("y");
    write(c, "conv_huge_pads.onnx", cv.bytes());
    Model ct;
    // With stride 1 the output length is (4 - 1) + 3 - 7 - 2 x 2^40, far below zero.
    ct.input("x", {1, 1, 4}).floats("w", {1, 1, 3}, 3);
    auto* t = ct.node("ConvTranspose", {"x", "w"}, {"y"});
    attr_ints(t, "pads", {kHuge, kHuge});
    attr_ints(t, "output_padding", {-7});
    ct.output("y");
    write(c, "conv_transpose_negative_output.onnx", ct.bytes());
  }
  {  // kernels fed shapes the file declared but the inputs do not give
    Model m;
    // The target shape arrives at run time, so set-up cannot compare it with the declared 100 x
    // 100, which no reshape of four elements can give.
    m.input("x", {4}).input("s", {2}, ::onnx::TensorProto::INT64).node("Reshape", {"x", "s"}, {"y"});
    m.output("y", {100, 100});
    write(c, "declared_output_shape_lies.onnx", m.bytes());
    Model k;
    // Joining on axis 0 gives {4, 3}, not the declared {64, 3}. A buffer sized from the
    // declaration would not match what the kernel produces.
    k.input("a", {2, 3}).input("b", {2, 3}).node("Concat", {"a", "b"}, {"y"});
    attr_int(k.g->mutable_node(0), "axis", 0);
    k.output("y", {64, 3});
    write(c, "declared_concat_shape.onnx", k.bytes());
    Model gm;
    // The product of {2, 3} and {3, 4} is {2, 4}, against a declared {200, 400}.
    gm.input("a", {2, 3}).floats("b", {3, 4}, 12).node("Gemm", {"a", "b"}, {"y"});
    gm.output("y", {200, 400});
    write(c, "declared_gemm_shape.onnx", gm.bytes());
  }
  {  // a node with no outputs
    Model m;
    m.input("x", {2}).node("Relu", {"x"}, {});
    // The second Relu produces y, so the graph still has a valid path to its output beside the
    // node without one.
    m.node("Relu", {"x"}, {"y"});
    m.output("y");
    write(c, "node_without_outputs.onnx", m.bytes());
  }
  {  // constant folding of chained Concats doubles at every step
    Model m;
    m.floats("c0", {1024}, 1024).input("x", {1});
    // c0 is an initializer, so the whole chain is constant and can be folded. After 40 doublings
    // c40 would hold 1024 x 2^40 = 2^50 floats, or 2^52 bytes, from a small file.
    for (int i = 0; i < 40; ++i) {
      auto* n = m.node("Concat", {"c" + std::to_string(i), "c" + std::to_string(i)}, {"c" + std::to_string(i + 1)});
      attr_int(n, "axis", 0);
    }
    // Without axes the sum covers all elements, so the graph's own output stays small and gives no
    // hint of the sizes in between.
    m.node("ReduceSum", {"c40"}, {"r"});
    m.node("Add", {"x", "r"}, {"y"});
    m.output("y");
    write(c, "concat_chain_folding.onnx", m.bytes());
  }
  {  // indices outside their axis
    Model m;
    // Gather works on axis 0 by default; its length is 4, so valid indices run from -4 to 3 and
    // both values fall outside, one at either end.
    m.input("x", {4, 2}).ints("i", {2}, {100, -100}).node("Gather", {"x", "i"}, {"y"});
    m.output("y");
    write(c, "gather_out_of_range.onnx", m.bytes());
    Model r;
    // These indices are a graph input, so their range can be checked no earlier than the run.
    r.input("x", {4, 2}).input("i", {2}, ::onnx::TensorProto::INT64).node("Gather", {"x", "i"}, {"y"});
    r.output("y");
    write(c, "gather_runtime_indices.onnx", r.bytes());
    Model f;
    // The value 1.0 would be in range as a number; what is wrong is the element type, which ONNX
    // limits to int32 and int64.
    f.input("x", {4, 2}).floats("i", {3}, 3, 1.0f).node("Gather", {"x", "i"}, {"y"});
    f.output("y");
    write(c, "gather_float_indices.onnx", f.bytes());
    Model fr;
    fr.input("x", {4, 2}).input("i", {5}).node("Gather", {"x", "i"}, {"y"});
    fr.output("y");
    write(c, "gather_float_runtime_indices.onnx", fr.bytes());
  }
  {  // integer arithmetic and casts on values from the file (folded at set-up)
    Model m;
    // Both sums leave the int64 range: INT64_MAX + 1 and INT64_MIN - 1. Signed overflow is
    // undefined in C++, so folding needs arithmetic that defines the result.
    m.ints("a", {2}, {INT64_MAX, INT64_MIN}).ints("b", {2}, {1, -1}).node("Add", {"a", "b"}, {"s"});
    m.node("Mul", {"s", "a"}, {"p"});
    // The second element is INT64_MIN / -1, that is 2^63, one more than int64 can hold; the
    // divisor is not zero, so a test for zero alone does not catch it.
    m.node("Div", {"a", "b"}, {"y"});
    m.output("y", {}, ::onnx::TensorProto::INT64);
    write(c, "int64_overflow_folding.onnx", m.bytes());
    Model k;
    // 1e30 lies far past the int64 maximum of about 9.2e18, and converting such a float directly
    // is undefined in C++.
    k.floats("f", {2}, 2, 1e30f);
    attr_int(k.node("Cast", {"f"}, {"y"}), "to", 7);
    k.output("y", {}, ::onnx::TensorProto::INT64);
    write(c, "cast_huge_float.onnx", k.bytes());
  }
  {  // a GRU whose weights disagree with its hidden size, and a streaming GRU
    Model m;
    // W has 3 x hidden rows and R is 3 x hidden by hidden, so the shapes {1, 6, 4} and {1, 6, 2}
    // both mean a hidden size of 2. The attribute below claims 64, which would need 192 rows.
    m.input("x", {-1, 1, 4}).floats("w", {1, 6, 4}, 24).floats("r", {1, 6, 2}, 12);
    auto* n = m.node("GRU", {"x", "w", "r"}, {"y", "h"});
    attr_int(n, "hidden_size", 64);
    m.output("y").output("h");
    write(c, "gru_hidden_size_mismatch.onnx", m.bytes());
    Model g;
    g.input("x", {-1, 1, 4}).floats("w", {1, 6, 4}, 24).floats("r", {1, 6, 2}, 12);
    attr_int(g.node("GRU", {"x", "w", "r"}, {"y"}), "hidden_size", 2);
    g.output("y");
    write(c, "gru_streaming.onnx", g.bytes());
  }
  {  // binary ops and matrix products with mismatching operands
    Model m;
    // This pair is valid: the axes of length 1 stretch, giving 3 x 5, so neither operand has the
    // shape of the result.
    m.input("a", {3, 1}).input("b", {1, 5}).node("Mul", {"a", "b"}, {"y"});
    m.output("y", {3, 5});
    write(c, "binary_broadcast.onnx", m.bytes());
    Model mm;
    mm.input("a", {2, 3}).floats("b", {4, 5}, 20).node("MatMul", {"a", "b"}, {"y"});
    mm.output("y");
    write(c, "matmul_inner_mismatch.onnx", mm.bytes());
  }
  {  // a small streaming network: convolution over time, the way the denoiser's networks run
    Model m;
    m.input("x", {1, 2, -1, 4}).floats("w", {2, 2, 3, 1}, 12).floats("b", {2}, 2);
    auto* n = m.node("Conv", {"x", "w", "b"}, {"c"});
    attr_ints(n, "kernel_shape", {3, 1});
    // Two frames of padding before and none after make the convolution causal: S + 2 - 3 + 1 = S
    // frames come out, and none depends on a later frame.
    attr_ints(n, "pads", {2, 0, 0, 0});
    m.node("Relu", {"c"}, {"y"});
    m.output("y");
    write(c, "streaming_conv.onnx", m.bytes());
  }
}

// ---- archives -----------------------------------------------------------------------------

std::string config_text(const std::string& extra_df = "", const std::string& drop = "") {
  std::string df = "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\n"
                   "min_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\nnorm_tau = 1\n";
  // drop has to name a key of the text above, because erase throws when find returns npos. For
  // "sr" the line starts at 5 and its newline is at 15, so 11 characters go, newline included.
  if (!drop.empty()) {
    const size_t at = df.find(drop + " = ");
    df.erase(at, df.find('\n', at) - at + 1);
  }
  // extra_df lands before the [murlane] header and so still belongs to [df]; it has to bring its
  // own newline.
  return "[train]\nmodel = murlane3\n\n" + df + extra_df + "\n[murlane]\nconv_lookahead = 2\nconv_ch = 64\n";
}

void archive_seeds() {
  using murcore::testing::bytes_of;
  using murcore::testing::gzip;
  using murcore::testing::TarBuilder;
  // The members share one graph without nodes, since these seeds are about the archive around the
  // networks.
  const Bytes tiny_net = Model().bytes();
  TarBuilder good;
  good.file("tmp/export/enc.onnx", tiny_net).file("tmp/export/erb_dec.onnx", tiny_net)
      .file("tmp/export/df_dec.onnx", tiny_net).file("tmp/export/config.ini", bytes_of(config_text())).end();
  write("tar", "model.tar", good.bytes());
  const Bytes gz = gzip(good.bytes());
  write("model_archive", "model.tar.gz", gz);
  write("gzip", "model.tar.gz", gz);
  // The trailer: a wrong CRC-32, a wrong length, a trailer cut off.
  Bytes crc = gz;
  // The last 8 bytes of a gzip stream are the CRC-32 and then the length, both little-endian.
  // Index size - 8 is therefore the lowest CRC byte.
  crc[crc.size() - 8] ^= 0x01;
  write("model_archive", "trailer_crc_flipped.tar.gz", crc);
  write("gzip", "trailer_crc_flipped.gz", crc);
  Bytes len = gz;
  // This is the third of the four length bytes, so flipping 0x40 changes the stated length by 2^22
  // = 4194304 bytes.
  len[len.size() - 2] ^= 0x40;
  write("model_archive", "trailer_length_flipped.tar.gz", len);
  write("gzip", "trailer_length_flipped.gz", len);
  write("model_archive", "trailer_missing.tar.gz", Bytes(gz.begin(), gz.end() - 8));
  // A bomb: a small file that inflates far past the cap.
  Bytes zeros(size_t(300) << 20, 0);
  TarBuilder bomb;
  bomb.file("enc.onnx", zeros).end();
  // Deflate can pack a run of zeros by about 1000 to 1, so 300 MiB can come down to some 300 KiB.
  const Bytes bomb_gz = gzip(bomb.bytes());
  write("model_archive", "inflates_past_cap.tar.gz", bomb_gz);
  write("gzip", "inflates_past_cap.gz", bomb_gz);
  // tar headers: a size larger than the data, an extended header with a huge size record.
  TarBuilder cut;
  cut.file("enc.onnx", bytes_of("abc"));
  Bytes cut_bytes = cut.bytes();
  // The size field starts at byte 124 of a tar header and is written in octal: eleven sevens read
  // as 8^11 - 1 = 8589934591 bytes, while the member holds three.
  std::memcpy(cut_bytes.data() + cut.last_header() + 124, "77777777777", 11);
  write("tar", "size_past_end.tar", cut_bytes);
  TarBuilder pax;
  pax.file("enc.onnx", bytes_of("abc"), std::string("x/enc.onnx")).end();
  write("tar", "pax_path.tar", pax.bytes());
}

void ini_seeds() {
  write("ini", "config.ini", config_text());
  // norm_tau stays in the text, so this seed gives both ways of setting the normalisation at once.
  write("ini", "norm_alpha.ini", config_text("norm_alpha = 0.99\n"));
  const std::pair<const char*, const char*> absurd[] = {
      {"hop_size_zero.ini", "hop_size"}, {"fft_size_odd.ini", "fft_size"}, {"fft_size_huge.ini", "fft_size"},
      {"df_order_at_lookahead.ini", "df_order"}, {"df_lookahead_huge.ini", "df_lookahead"},
      {"nb_erb_zero.ini", "nb_erb"}, {"nb_df_past_spectrum.ini", "nb_df"}, {"sr_zero.ini", "sr"},
      {"min_nb_erb_freqs_huge.ini", "min_nb_erb_freqs"}};
  // Paired with absurd by position, so an entry added to one list needs its partner at the same
  // place in the other. For instance 4000 goes to nb_df, well past the 960 / 2 + 1 = 481 bins of
  // the spectrum.
  const char* values[] = {"0", "961", "18446744073709551615", "2", "18446744073709551615", "0", "4000", "0",
                          "100000"};
  // The original line is dropped as the absurd one is added, so the key occurs once and the result
  // does not hang on how duplicates are handled.
  for (size_t i = 0; i < std::size(absurd); ++i)
    write("ini", absurd[i].first, config_text(std::string(absurd[i].second) + " = " + values[i] + "\n", absurd[i].second));
  // The text already ends in [murlane], so norm_tau comes back in a second [df] section and the
  // seed covers a repeated section name too.
  write("ini", "norm_tau_nan.ini", config_text("", "norm_tau") + "[df]\nnorm_tau = nan\n");
  write("ini", "quoted_escapes.ini", "[a]\nk = \"x\\\"y\\\\\" ; comment\nj = 'q\\n' # c\n[b]\nz=\\;\n");
}

// ---- frames -------------------------------------------------------------------------------

Bytes frames(uint8_t mode, float limit, const std::function<float(size_t)>& sample, size_t count) {
  // One mode byte, four bytes of limit, then the samples from offset 5; memcpy is needed because
  // that offset is not aligned for a float. Bit 0 of the mode selects the chain in both frame
  // harnesses.
  Bytes out(5 + count * 4);
  out[0] = mode;
  std::memcpy(out.data() + 1, &limit, 4);
  for (size_t i = 0; i < count; ++i) {
    const float v = sample(i);
    std::memcpy(out.data() + 5 + i * 4, &v, 4);
  }
  return out;
}

void frame_seeds() {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto tone = [](size_t i) { return 0.3f * std::sin(float(i) * 0.05f); };
  // The lambdas hold nan, inf and tone by reference, so the cases must not outlive this function.
  struct Case {
    const char* name;
    uint8_t mode;
    float limit;
    std::function<float(size_t)> sample;
  } cases[] = {
      {"tone_direct", 0, 12.0f, tone},
      {"tone_chain_limited", 3, 12.0f, tone},
      {"one_nan_chain", 1, 6.0f, [&](size_t i) { return i == 100 ? nan : tone(i); }},
      {"one_nan_direct", 0, 6.0f, [&](size_t i) { return i == 100 ? nan : tone(i); }},
      {"inf_chain", 1, 0.0f, [&](size_t i) { return i % 97 == 0 ? -inf : tone(i); }},
      {"huge_1e17_direct", 0, 0.0f, [&](size_t i) { return i == 7 ? 1e17f : tone(i); }},
      {"huge_1e24_chain", 1, 0.0f, [&](size_t i) { return i == 7 ? 1e24f : tone(i); }},
      {"constant_1e20_direct", 0, 0.0f, [](size_t) { return 1e20f; }},
      {"constant_1e30_chain", 1, 0.0f, [](size_t) { return -1e30f; }},
      {"nan_limit_chain", 3, nan, tone},
      {"nan_limit_direct", 2, nan, tone},
      {"huge_limit_chain", 3, -1e30f, tone},
  };
  for (const Case& k : cases) {
    // Four blocks of 480 samples make 1920, or 7685 bytes with the header. A single bad sample at
    // index 7 or 100 falls in the first block, so three blocks of plain tone follow it and can
    // show whether the damage lasts.
    const Bytes b = frames(k.mode, k.limit, k.sample, 4 * 480);
    write("murlane_frames", std::string(k.name) + ".bin", b);
    write("rnnoise_frames", std::string(k.name) + ".bin", b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  onnx_seeds();
  archive_seeds();
  ini_seeds();
  frame_seeds();
  return 0;
}
