// Rules of the language that hub scripts count on, one script per row with the
// output the language gives: a number assigned to a number variable takes the
// variable's type (compound assignments too), the prelude's comparison helpers
// and walks, compound assignments that a script defines for its own types, the
// definitions it refuses as redefinitions, print and the texts of values through
// to_string, a string's characters as places of their own, the newline that
// ends a complete statement, numbers read from the start of a text, the ranges
// that generate_range counts, indexes that are doubles, Map walks that see the
// body's changes and whose loop variable is the entry, and `?:` grouped to the left,
// giving the place it chose. Where the language's own result is
// undefined (a walked container changed under its walk, an index that no integer
// holds), the rows give the sound result that this engine gives every time.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "script/Engine.h"

namespace {

struct Row {
    const char* name;
    const char* source;
    const char* out;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    // ---- a number assigned to a number variable takes the variable's type
    {"double_variable_divides_as_a_double", "var d = 0.0; d = 4; d /= 3; print(d)", "1.33333\n"},
    {"int_variable_truncates_an_assigned_double",
     // the declaration takes its value's type; a text is no number and replaces the number
     "var i = 1; i = 2.7; print(i); print(i = 3.9); i = \"text\"; print(i); var x = 2.5; print(x)", "2\n3\ntext\n2.5\n"},
    {"int_plus_assign_double", "var j = 3; j += 0.5; print(j)", "3\n"},
    {"int_divide_assign_double", "var k = 10; k /= 4.0; print(k)", "2\n"},
    {"int_minus_and_times_assign_double", "var a = 10; a -= 0.5; print(a); a *= 1.5; print(a)", "9\n13\n"},
    {"negative_double_truncates_toward_zero", "var l = 5l; l = -2.9; print(\"${type_name(l)} ${l}\")", "long -2\n"},
    {"integer_compound_operators_keep_the_narrower_type",
     "var i = 7; i %= 4l; i &= 7l; i |= 8l; i ^= 1l; i <<= 1l; i >>= 1l; print(\"${type_name(i)} ${i}\")", "int 10\n"},
    {"char_variable_stays_a_char", "var c = 'a'; c += 1; print(c); c = 67; print(c)", "b\nC\n"},
    {"unsigned_variable_wraps_a_negative_value", "var u = unsigned_int(5); u = -1; print(u)", "4294967295\n"},
    {"size_t_variable_takes_a_double", "var n = size_t(10); n = 7.9; print(\"${type_name(n)} ${n}\")", "size_t 7\n"},
    {"elements_and_attributes_keep_their_type",
     "var v = [1, 2.0]; v[0] = 1.5; v[1] = 3; v[1] /= 2; print(v)\n"
     "var m = [\"a\": 1]; m[\"a\"] += 0.5; m[\"b\"] = 0.5; print(m)\n"
     "class P { attr x; def P() { this.x = 0 } }\n"
     "var p = P(); p.x = 2.5; p.x *= 3.0; print(p.x)",
     "[1, 1.5]\n[<a, 1>, <b, 0.5>]\n6\n"},
    {"parameter_that_is_the_callers_variable", "def half(x) { x /= 2.0 }\nvar n = 5; half(n); print(n)", "2\n"},

    // ---- the prelude's comparisons: the operator where it takes the values
    {"lt_gt_eq_where_the_operator_takes_the_values",
     "print(lt(1, 2)); print(gt(1, 2.5)); print(lt(\"a\", \"b\")); print(gt(\"b\", \"a\"))\n"
     "print(eq(1, 1.0)); print(eq([1, 2], [1, 2])); print(eq(\"a\", \"b\"))",
     "true\nfalse\ntrue\ntrue\ntrue\ntrue\nfalse\n"},
    {"lt_gt_compare_type_names_and_eq_is_false_without_an_operator",
     // int < string, Vector < int, string > int by their names
     "print(lt(1, \"a\")); print(gt(1, \"a\")); print(lt([1], 1)); print(gt(\"x\", 1))\n"
     "print(eq(1, \"1\")); print(eq(true, 1))",
     "true\nfalse\ntrue\ntrue\nfalse\nfalse\n"},
    {"lt_and_eq_call_the_scripts_own_operators",
     "class P { attr x; def P(v) { this.x = v } }\n"
     "def `<`(P a, P b) { a.x < b.x }\ndef `==`(P a, P b) { a.x == b.x }\n"
     "print(lt(P(1), P(2))); print(lt(P(2), P(1))); print(eq(P(3), P(3))); print(gt(P(1), P(2)))",
     // no `>` for P: its class name against itself
     "true\nfalse\ntrue\nfalse\n"},
    {"vector_contains_with_a_comparison",
     "var v = [3, 4, 5]\nprint(v.contains(4, lt)); print(v.contains(3, lt)); print(v.contains(4, eq))\n"
     "print([\"b\", \"c\"].contains(1, gt)); print(contains(\"abc\", 'c', eq)); print(v.contains(9, `==`))",
     "true\nfalse\ntrue\ntrue\ntrue\nfalse\n"},
    {"any_of_and_all_of",
     "var v = [1, 2, 3]\n"
     "print(any_of(v, fun(x) { x > 2 })); print(any_of(v, fun(x) { x > 3 }))\n"
     "print(all_of(v, fun(x) { x > 0 })); print(all_of(v, fun(x) { x > 1 }))\n"
     "print(any_of([], fun(x) { true })); print(all_of([], fun(x) { false }))\n"
     "print(any_of(\"abc\", fun(c) { c == 'b' })); print(all_of([\"a\": 1, \"b\": 2], fun(p) { p.second > 0 }))\n"
     "print(any_of(range(v), fun(x) { x == 3 }))",
     "true\nfalse\ntrue\nfalse\nfalse\ntrue\ntrue\ntrue\ntrue\n"},
    {"any_of_and_all_of_stop_at_the_first_element_that_decides",
     "var seen = 0\nany_of([1, 2, 3, 4], fun(x) { ++seen; x == 2 }); print(seen)\n"
     "seen = 0\nall_of([1, 2, 3, 4], fun(x) { ++seen; x < 3 }); print(seen)",
     "2\n3\n"},

    // ---- foldl gives its function the element, then the running value; reduce and the folds of sum and product stay
    {"foldl_calls_its_function_with_the_element_then_the_running_value",
     "print(foldl([\"a\", \"b\", \"c\"], `+`, \"\")); print(foldl([1, 2, 3], `-`, 0))\n"
     "print(foldl([1, 2, 3], fun(x, acc) { acc * 10 + x }, 0)); print(foldl(\"ab\", fun(c, acc) { acc + to_string(c) }, \">\"))\n"
     "print(foldl([\"k\": 1], fun(p, acc) { acc + p.first }, \"\")); print(foldl([], `-`, 7))",
     "cba\n2\n123\n>ab\nk\n7\n"},
    {"reduce_sum_and_product_keep_their_order",
     "print(reduce([1, 2, 3], `-`)); print(reduce([\"a\", \"b\", \"c\"], `+`)); print(sum([1, 2, 3])); print(product([2, 3]))",
     "-4\nabc\n6\n6\n"},

    // ---- compound assignments that a script defines
    {"script_defined_compound_assignment_is_called",
     "def string::`/=`(double d) { this = \"${this}/=${d}\"; return this; }\n"
     "var s = \"x\"; s /= 2; print(s); print(s /= 0.5)\n"
     "var v = [\"a\"]; v[0] /= 2; print(v[0])\n"
     "var n = 9; n /= 2; print(n)",
     "x/=2\nx/=2/=0.5\na/=2\n4\n"},
    {"script_defined_compound_assignment_gives_its_result_and_leaves_the_variable_to_it",
     "def string::`+=`(int n) { this = \"${this}+${n}\"; return n * 10 }\n"
     "var t = \"t\"; print(t += 4); print(t); t += \"u\"; print(t)",
     // a text on the right is no int: the string's own append
     "40\nt+4\nt+4u\n"},

    // ---- overloads against the library, operators on numbers, and library results
    {"typed_script_function_comes_before_a_library_function_taking_any_value",
     // a double is no int: the library's lt takes it
     "def lt(int a, int b) { a > b }\nprint(lt(1, 2)); print(lt(1.5, 2))", "false\ntrue\n"},
    {"guarded_script_function_comes_before_a_library_function_taking_any_value",
     "def lt(a, b) : is_type(a, \"string\") && is_type(b, \"string\") { a.size() < b.size() }\n"
     "print(lt(\"bb\", \"a\")); print(lt(\"b\", \"aa\")); print(lt(2, 1))",
     "false\ntrue\nfalse\n"},
    {"library_functions_give_way_where_a_typed_script_function_fits",
     "def to_string(int a) { \"mine\" }\nprint(to_string(5)); print(to_string(5.5))\n"
     "def max(int a, int b) { \"mine\" }\nprint(max(1, 2)); print(max(1, 2.5))\n"
     "def string::size() { \"mine\" }\nprint(\"ab\".size()); print([1].size())\n"
     "def contains(Vector v, int i) { \"mine\" }\nprint([1].contains(2)); print([1].contains(1.0))\n"
     "def any_of(int a, int b) { \"mine\" }\nprint(any_of(1, 2)); print(any_of([1], fun(x) { x == 1 }))",
     "mine\n5.5\nmine\n2.5\nmine\n1\nmine\ntrue\nmine\ntrue\n"},
    {"untyped_redefinition_of_a_library_function_is_refused",
     "try { eval(\"def lt(a, b) { 1 }\") } catch (e) { print(e.what()) }\nprint(lt(1, 2))",
     "Function redefined 'lt'\ntrue\n"},
    {"two_numbers_take_the_built_in_arithmetic_whatever_the_script_defines",
     "def `+`(int a, int b) { 42 }\ndef `<`(a, b) : true { false }\ndef `+=`(int a, int b) { a = 42 }\n"
     "print(1 + 2); print(1 < 2); print(lt(1, 2)); var i = 1; i += 2; print(i)",
     "3\ntrue\ntrue\n3\n"},
    {"binary_operator_of_a_script_gives_no_compound_assignment",
     "def string::`*`(int n) { var r = \"\"; for (var i = 0; i < n; ++i) { r += this }; r }\n"
     "var s = \"ab\"; print(s * 2)\ntry { s *= 2; print(\"assigned\") } catch (e) { print(\"refused\") }\nprint(s)",
     "abab\nrefused\nab\n"},
    {"integer_zero_divisor_is_an_error_whatever_the_dividend",
     "try { print(1.0 / 0) } catch (e) { print(e.what()) }\n"
     "var d = 1.0; try { d /= 0 } catch (e) { print(e.what()) }\nprint(d)\n"
     "try { print(1 / 0) } catch (e) { print(e.what()) }\nprint(1.0 / 0.0); print(1 / 0.0)",
     "divide by zero\ndivide by zero\n1\ndivide by zero\ninf\ninf\n"},
    {"contains_compares_each_element_by_eq",
     // a map's elements are its pairs and a string's its characters
     "print([\"a\": 1].contains(\"a\")); print(\"hello\".contains(\"ell\")); print(\"hello\".contains('e'))\n"
     "print([1, 2].contains(2.0)); print(range([1, 2, 3]).contains(3)); print(retro([1, 2]).contains(3))",
     "false\nfalse\ntrue\ntrue\ntrue\nfalse\n"},
    // ---- an element, an attribute or a loop variable taken by reference is the container's own value
    {"element_parameter_is_the_element",
     "def setf(x) { x = 4; }\ndef app(x) { x += \"+\"; }\n"
     "var v = [0.0]; setf(v[0]); print(v[0])\n"
     "var s = [\"xy\"]; app(s[0]); print(s[0])\n"
     "var m = [\"a\": 0.5]; setf(m[\"a\"]); print(m[\"a\"])",
     "4\nxy+\n4\n"},
    {"attribute_parameter_is_the_attribute",
     "class C { attr y; def C() { this.y = 0.0 } }\ndef setf(x) { x = 4; }\ndef app(x) { x += \"+\"; }\n"
     "var c = C(); setf(c.y); print(c.y); c.y = \"xy\"; app(c.y); print(c.y)",
     "4\nxy+\n"},
    {"loop_variable_is_the_element",
     "var v = [1.5]; for (x : v) { x = 10; } print(v[0])\n"
     "var w = [1.5, 2]; for (x : w) { x += 1; } print(w)\n"
     "var s = [\"a\"]; for (x : s) { x += \"b\"; } print(s[0])",
     "10\n[2.5, 3]\nab\n"},
    {"element_reference_sees_writes_through_the_container",
     // one value, not a copy written back when the call ends
     "var v = [0.0]\ndef f(x) { x = 4; print(v[0]); v[0] = 5; print(x); }\nf(v[0]); print(v[0])",
     "4\n5\n5\n"},
    {"copies_of_shared_elements_and_their_containers_stay_copies",
     // while r holds the element, v's copy and a copy of the element are values of their own
     "var v = [0.0]; var &r = v[0]; r = 4\n"
     "var a = v[0]; a = 9; var w = v; w[0] = 7; print(v[0]); print(w[0]); print(r)",
     "4\n7\n4\n"},
    {"element_reference_outlives_a_cleared_or_grown_vector",
     "var v = [0.5]\ndef f(x) { v.clear(); x = 1; print(x); }\nf(v[0]); print(v.size())\n"
     "var w = [0.5]\ndef g(x) { for (i : [1, 2, 3, 4, 5, 6, 7, 8, 9]) { w.push_back(i) } x = 2; print(w[0]); }\ng(w[0])\n"
     "var u = [1.5, 2]; for (x : u) { u.clear(); x = 3; print(x); } print(u.size())",
     "1\n0\n2\n3\n0\n"},
    {"global_declaration_assigns_the_existing_variable", "global g = 1.5; global g = 7; print(g / 2)", "3.5\n"},

    // ---- redefinitions: equal parameter types (untyped is a type of its own) and no guard on either
    {"definition_with_the_parameter_types_of_an_earlier_one_is_refused_a_typed_or_guarded_one_stands_beside",
     "def f(int a) { 1 }\ntry { eval(\"def f(int b) { 2 }\") } catch (e) { print(e.what()) }\n"
     "def g(a, b) { 1 }\ntry { eval(\"def g(x, y) { 2 }\") } catch (e) { print(e.what()) }\n"
     "class K { def K() {} def m(x) { 1 } }\ntry { eval(\"def K::m(y) { 2 }\") } catch (e) { print(e.what()) }\n"
     "print(f(1)); print(g(1, 2)); print(K().m(0))\n"
     "def h(a) { \"plain\" }\ndef h(a) : a == 2 { \"guarded\" }\ndef h(a) : a == 3 { \"three\" }\n"
     "def h(string a) { \"text\" }\ndef max(int a, int b) { \"mine\" }\n"
     "print(h(1)); print(h(2)); print(h(3)); print(h(\"x\")); print(max(1, 2)); print(max(1.5, 2))",
     "Function redefined 'f'\nFunction redefined 'g'\nFunction redefined 'm'\n1\n1\n1\n"
     "plain\nguarded\nthree\ntext\nmine\n2\n"},
    {"prelude_functions_are_untyped_and_unguarded_but_to_string_is_not_among_them",
     "var params = [\"\", \"a\", \"a, b\", \"a, b, c\"]\n"
     "var prelude = [[\"back_inserter\", 1], [\"collate\", 2], [\"contains\", 2], [\"drop\", 2], [\"drop_while\", 2],\n"
     "  [\"eq\", 2], [\"even\", 1], [\"filter\", 2], [\"find\", 2], [\"generate_range\", 2], [\"generate_range\", 3],\n"
     "  [\"gt\", 2], [\"insert_at\", 3], [\"join\", 2], [\"lt\", 2], [\"map\", 2], [\"max\", 2], [\"min\", 2],\n"
     "  [\"new\", 1], [\"odd\", 1], [\"print\", 1], [\"product\", 1], [\"puts\", 1], [\"reverse\", 1], [\"sum\", 1],\n"
     "  [\"take\", 2], [\"take_while\", 2], [\"zip\", 2], [\"zip_with\", 3]]\n"
     "var refused = 0\n"
     "for (p : prelude) {\n"
     "  try { eval(\"def \" + p[0] + \"(\" + params[p[1]] + \") { 0 }\"); print(\"accepted \" + p[0]) }\n"
     "  catch (e) { if (e.what() == \"Function redefined '\" + p[0] + \"'\") { ++refused } else { print(e.what()) } }\n"
     "}\n"
     "print(refused)\n"
     "def to_string(x) { \"mine\" }\ndef join(Vector v, string s) { \"typed\" }\nprint([1, 2].join(\"-\"))",
     "29\ntyped\n"},

    // ---- print, puts, interpolation and the texts of containers use to_string
    {"printing_uses_the_scripts_to_string",
     "class D { def D() {} def to_string() { \"D!\" } }\n"
     "print(D()); print([D()]); puts(D()); puts(\"\\n\"); print([\"k\": D()]); print(to_string([[D()], 1]))\n"
     "def to_string(double d) { \"dbl\" }\n"
     "print(1.5); print([1, 2.5]); print(\"${2.5} ${D()}\"); print([0.5, 1.5].join(\"+\")); print(1)",
     "D!\n[D!]\nD!\n[<k, D!>]\n[[D!], 1]\ndbl\n[1, dbl]\ndbl D!\ndbl+dbl\n1\n"},

    // ---- a class's method before a library function of the same name
    {"class_method_comes_before_a_library_function",
     "class S { def S() {} def erase(k) { \"mine\" } def count(k) { \"counted\" } def join(k) { \"joined\" } }\n"
     "print(S().erase(\"a\")); print(S().count(\"a\")); print(S().join(\",\"))\n"
     "var m = [\"a\": 1, \"b\": 2]; print(m.count(\"a\")); print(m.erase(\"a\")); print(m.size()); print([1, 2].join(\",\"))",
     "mine\ncounted\njoined\n1\n1\n1\n1,2\n"},

    // ---- a string's characters are its own: assigned, passed and walked
    {"string_characters_are_assigned_passed_and_walked",
     "var s = \"abc\"; var t = s; s[0] = 'z'; print(s); print(t)\n"
     "def setc(c) { c = 'y' }\nsetc(s[1]); print(s)\n"
     "for (c : s) { if (c == 'c') { c = 'x' } }\nprint(s)\n"
     "s[2] += 1; print(s)\n"
     "var v = [\"ab\"]; v[0][1] = 'q'; setc(v[0][0]); print(v[0])\n"
     "class P { attr t; def P() { this.t = \"mn\" } }\nvar p = P(); setc(p.t[1]); p.t[0] = 'o'; print(p.t)",
     "zbc\nabc\nzyc\nzyx\nzyy\nyq\noy\n"},

    // ---- min and max compare with the operator the prelude names
    {"min_compares_with_less_and_max_with_greater",
     "class V { attr x; def V(a) { this.x = a } }\ndef `<`(V a, V b) { a.x < b.x }\n"
     "print(min(V(3), V(7)).x); print(min(V(7), V(3)).x)\n"
     "class W { attr x; def W(a) { this.x = a } }\ndef `>`(W a, W b) { a.x > b.x }\n"
     "print(max(W(3), W(7)).x); print(max(W(7), W(3)).x); print(min(2, 1.5)); print(max(\"a\", \"b\"))",
     "3\n3\n7\n7\n1.5\nb\n"},

    // ---- a missing key passed by reference is created, as indexing creates it
    {"missing_map_key_passed_by_reference_is_created",
     "def setf(x) { x = 4; }\nvar m = Map(); setf(m[\"k\"]); print(m[\"k\"]); print(m.size())",
     "4\n1\n"},

    // ---- a newline ends a statement that is complete; a line that begins with
    // ---- ++, --, (, [, + or - begins a statement of its own
    {"increment_on_the_line_after_an_index_is_a_statement",
     "var v = [1, 2, 3]\nvar i = 0\nvar total = 0\nwhile (i < 3) {\n  total += v[i]\n  ++i\n}\nprint(total)\n"
     "var counter = 0\nfor (var k = 0; k < 4; ++k) {\n  var last = k\n  ++counter\n  --last\n}\nprint(counter)",
     "6\n4\n"},
    {"increment_of_an_attribute_after_a_compound_assignment_is_a_statement",
     "class Acc {\n  attr total\n  attr count\n  def Acc() { this.total = 0; this.count = 0 }\n"
     "  def add(p) {\n    this.total += p\n    ++this.count\n  }\n}\n"
     "var a = Acc()\nvar p = 5\na.add(p)\na.add(7)\nprint(a.total); print(a.count); print(p)",
     "12\n2\n5\n"},
    {"vector_literal_and_parenthesis_that_begin_a_line_are_statements",
     "var n = 0\n[\"a\", \"b\"].for_each(fun(s) { print(s) })\n"
     "var r = 4\n(r)\nprint(r)\nvar m = [\"k\": 1]\n[\"k\"]\nprint(m.size())",
     "a\nb\n4\n1\n"},
    {"sign_that_begins_a_line_is_a_statement",
     "var x = 1\n+ 2\nprint(x)\nvar y = x\n  - 5\nprint(y)\n"
     // a comment ends no statement, the line's end after it does; a /* */ comment over lines is space
     "var c = 1 // one\n+ 2\nprint(c)\nvar d = 1 /* one\n */ + 2\nprint(d)",
     "1\n1\n1\n3\n"},
    {"return_at_the_end_of_a_line_returns_nothing",
     "def f(v) {\n  v.push_back(1)\n  return\n  v.push_back(2)\n}\nvar w = []\nf(w)\nprint(w.size())",
     "1\n"},
    {"operator_at_the_end_of_a_line_brackets_and_method_calls_carry_the_expression_on",
     "var a = 1 +\n  2\nprint(a)\nvar v = [\n  1,\n  2\n]\nprint(v)\nvar m = [\n  \"a\": 1,\n  \"b\": 2\n]\nprint(m.size())\n"
     "print(max(3\n  , 4))\nvar n = [3, 1, 2]\n  .size()\nprint(n)\nvar t = a > 2 &&\n  n == 3\nprint(t)\n"
     "var count = 0\n[1, 2, 3].for_each(fun(x) {\n  count += x\n  ++count\n})\nprint(count)\n"
     "if (a == 3)\n{\n  print(\"three\")\n}\nelse\n{\n  print(\"other\")\n}\n"
     "var s = \"${a +\n  1}\"\nprint(s)",
     "3\n[1, 2]\n2\n4\n3\ntrue\n9\nthree\n4\n"},

    // ---- to_int and to_double read the number at the start of a text
    {"to_int_reads_the_number_at_the_start_of_the_text",
     "print(to_int(\"abc\")); print(to_int(\"12x\")); print(to_int(\"port 7\")); print(to_int(\"\"))\n"
     "print(to_int(\"99999999999\")); print(to_int(\"-99999999999\")); print(to_int(\"2147483647\")); print(to_int(\"-2147483648\"))\n"
     "print(to_int(\"  42\")); print(to_int(\"\\t\\n8\")); print(to_int(\"+5\")); print(to_int(\"-7 apples\")); print(to_int(\"- 5\"))\n"
     "print(to_int(\"0x1f\")); print(to_int(\"3.9\")); print(type_name(to_int(\"x\")))",
     "0\n12\n0\n0\n2147483647\n-2147483648\n2147483647\n-2147483648\n42\n8\n5\n-7\n0\n0\n3\nint\n"},
    {"to_double_reads_the_number_at_the_start_of_the_text",
     "print(to_double(\"x\")); print(to_double(\"2.5kg\")); print(to_double(\"\")); print(to_double(\" -1.5e2x\"))\n"
     "print(to_double(\".5\")); print(to_double(\"1e999\")); print(to_double(\"-1e999\")); print(to_double(\"inf\"))\n"
     "print(type_name(to_double(\"x\")))",
     "0\n2.5\n0\n-150\n0.5\n1.79769e+308\n-1.79769e+308\n0\ndouble\n"},
    {"other_number_types_read_their_text_the_same_way",
     "print(to_long(\"9000000000 bytes\")); print(to_unsigned_int(\"5000000000\")); print(to_size_t(\"x\"))\n"
     "print(to_long_long(\"-99999999999999999999\")); print(to_float(\"1e39\")); print(to_int16_t(\"40000\"))",
     "9000000000\n4294967295\n0\n-9223372036854775808\n3.40282e+38\n32767\n"},

    // ---- generate_range and [a..b] count up by one while the value is at most the end
    {"generate_range_counts_while_the_value_is_at_most_the_end",
     "print(generate_range(1.5, 4)); print(generate_range(3, 1)); print(generate_range(2, 2)); print(generate_range(-2.5, 0))\n"
     "print(generate_range(1, 3.5)); print(generate_range('a', 'c')); print(generate_range(0.0 / 0.0, 3))\n"
     "print(generate_range(1, 0.0 / 0.0)); print([1.5..4]); print([1..2.5]); print([3.0..1])",
     "[1.5, 2.5, 3.5]\n[]\n[2]\n[-2.5, -1.5, -0.5]\n[1, 2, 3]\n[a, b, c]\n[]\n[]\n[1.5, 2.5, 3.5]\n[1, 2]\n[]\n"},
    // a range counts in the type of its start: chars from a char, numbers from a number
    {"range_of_chars_is_a_range_of_chars",
     "print(['x'..'z']); var t = \"\"; for (c : ['a'..'d']) { t += c } print(t)\n"
     "print(['a'..100]); print([97..'c']); print(['c'..'a'])",
     "[x, y, z]\nabcd\n[a, b, c, d]\n[97, 98, 99]\n[]\n"},

    // ---- an index that is a double is truncated toward zero, as its conversion to an integer truncates it
    {"double_index_is_truncated_toward_zero",
     "var v = [1, 2]; print(v[1.0]); v.insert_at(1.0, 5); print(v); v.erase_at(0.0); print(v)\n"
     "print(v[1.9]); print(v[-0.5]); print(v.at(1.5)); v[0.7] = 6; print(v)\n"
     "def setf(x) { x = 4 }\nsetf(v[1.2]); print(v)\n"
     "var s = \"abc\"; print(s[2.5]); s[0.9] = 'z'; print(s)\ndef setc(c) { c = 'y' }\nsetc(s[1.5]); print(s)",
     "2\n[1, 5, 2]\n[5, 2]\n2\n5\n2\n[6, 2]\n[6, 4]\nc\nzbc\nzyc\n"},
    {"index_that_no_integer_holds_is_refused_one_beyond_the_ends_is_out_of_range",
     // NaN, infinite and beyond 64 bits: refused as any index that is no integer
     "var v = [1, 2]\n"
     "for (i : [0.0 / 0.0, 1.0 / 0.0, -1e300, -1.5, 3.0, 1e10]) {\n"
     "  try { v[i] } catch (e) { puts(type_name(e) + \" \") }\n"
     "  try { v.at(i) } catch (e) { puts(type_name(e) + \" \") }\n"
     "  try { v.erase_at(i) } catch (e) { puts(type_name(e) + \" \") }\n"
     "  try { v.insert_at(i, 0) } catch (e) { puts(type_name(e) + \" \") }\n"
     "  try { \"ab\"[i] } catch (e) { print(type_name(e)) }\n"
     "}\nprint(v)",
     "eval_error eval_error eval_error eval_error eval_error\n"
     "eval_error eval_error eval_error eval_error eval_error\n"
     "eval_error eval_error eval_error eval_error eval_error\n"
     "out_of_range out_of_range out_of_range out_of_range out_of_range\n"
     "out_of_range out_of_range out_of_range out_of_range out_of_range\n"
     "out_of_range out_of_range out_of_range out_of_range out_of_range\n"
     "[1, 2]\n"},

    // ---- a walk over a Map is live, as the language's iterator walks it
    {"map_walk_sees_the_keys_that_the_body_erases_or_adds_ahead",
     "var m = [\"a\": 1, \"b\": 2, \"c\": 3]; var s = \"\"; for (p : m) { s += p.first; m.erase(\"b\") } print(s)\n"
     "var n = [\"b\": 1]; var t = \"\"; for (p : n) { t += p.first; n[\"c\"] = 2 } print(t)\n"
     // a key added behind the walk is not reached
     "var k = [\"b\": 1]; var u = \"\"; for (p : k) { u += p.first; k[\"a\"] = 0 } print(u); print(k.size())",
     "ac\nbc\nb\n2\n"},
    // where the language's iterator would dangle, the walk goes on with the key after the erased one
    {"map_walk_whose_body_erases_its_own_entry_goes_on_with_the_next_key",
     "var m = [\"a\": 1, \"b\": 2, \"c\": 3]; var s = \"\"\n"
     "for (p : m) { m.erase(p.first); s += p.first + to_string(p.second) } print(s); print(m.size())\n"
     "var n = [\"a\": 1, \"c\": 3]; var t = \"\"; for (p : n) { t += p.first; n.erase(p.first); n[\"b\"] = 2 } print(t); print(n)\n"
     "var k = [\"a\": 1, \"b\": 2]; var u = \"\"; for (p : k) { u += p.first; k.clear() } print(u); print(k.size())",
     "a1b2c3\n0\nabc\n[<b, 2>]\na\n0\n"},
    // the loop variable is the entry itself, as a Vector walk's is the element
    {"map_walk_loop_variable_is_the_maps_own_entry",
     "var m = [\"a\": 1, \"b\": 2, \"c\": 3]; var s = \"\"\n"
     "for (p : m) { m[p.first] = p.second * 10; s += to_string(p.second) + \" \" } print(s)\n"
     "var n = [\"a\": 1, \"b\": 2]; for (p : n) { p.second = 7 } print(n)\n"
     "var k = [\"a\": 1, \"b\": 2]; for (p : k) { p.second += 5; k.erase(\"b\") } print(k)\n"
     // an entry the body erased stays with its pair while the pair lasts
     "var e = [\"a\": 1]; for (p : e) { e.erase(p.first); p.second = 3; print(p.second) } print(e.size())\n"
     "var q = Pair(1, 2); q.second = 5; print(q)\n"
     "try { eval(\"for (p : n) { p.first = \\\"z\\\" }\") } catch (x) { print(type_name(x)) } print(n)",
     "10 20 30 \n[<a, 7>, <b, 7>]\n[<a, 6>]\n3\n0\n<1, 5>\neval_error\n[<a, 7>, <b, 7>]\n"},
    // the language's walk of a Vector that the body changes is undefined: ours goes by position
    {"vector_walk_goes_by_position_over_the_vector_as_it_is_now",
     "var v = [1, 2, 3, 4]; var s = \"\"; for (x : v) { s += to_string(x); if (x == 1) { v.erase_at(2) } } print(s)\n"
     "var w = [1, 2, 3]; var t = \"\"; for (x : w) { t += to_string(x); if (w.size() < 5) { w.push_back(9) } } print(t)\n"
     "var u = [1, 2, 3, 4]; var r = \"\"; for (x : u) { r += to_string(x); u.erase_at(0) } print(r); print(u)\n"
     // the loop variable stays the element it was given, wherever the erase moved it
     "var q = [1, 2, 3]; for (x : q) { q.erase_at(0); x = 7 } print(q)",
     "124\n12399\n13\n[3, 4]\n[7]\n"},

    // ---- `?:` groups to the left; || and && bind closer, assignments looser
    {"conditional_groups_to_the_left",
     "print(true ? false : true ? \"x\" : \"y\"); print(false ? 1 : true ? 2 : 3)\n"
     "var x = 0; x = false ? 1 : true ? 2 : 3; print(x); x += true ? 10 : 20; print(x)\n"
     "print(false || true ? \"t\" : \"f\"); print(true && false ? \"t\" : \"f\"); print(false ? \"a\" : \"b\" + \"c\")\n"
     "print(true ? 1 < 2 : false); var k = 0; var y = true ? (k = 5) : 0; print(k)",
     "y\n2\n2\n12\nt\nf\nbc\ntrue\n5\n"},
    // ... and gives the variable or element it chose, which an assignment after it writes
    {"assignment_after_a_conditional_writes_what_it_chose",
     "var a = 1; var b = 2\ntrue ? a : b = 5\nprint(to_string(a) + \" \" + to_string(b))\n"
     "var x = 0; var y = 0\nfalse ? x : y += 3\nprint(to_string(x) + \" \" + to_string(y))\n"
     "var v = [1, 2]; var s = \"ab\"; true ? v[1] : x = 9; false ? x : s[0] = 'z'; print(v); print(s)\n"
     "var n = 0; false ? a : true ? n : b = 4; ++(false ? a : n); print(n)\n"
     // a conditional that chooses no place is refused when it runs; one that never can, when parsed
     "try { true ? 1 : a = 6 } catch (e) { print(type_name(e)) } print(a)\n"
     "try { eval(\"true ? 1 : 2 = 6\") } catch (e) { print(type_name(e)) }",
     "5 2\n0 3\n[1, 9]\nzb\n5\neval_error\n5\neval_error\n"},
};

class ScriptLanguage : public ::testing::TestWithParam<Row> {};

TEST_P(ScriptLanguage, WritesWhatTheLanguageWrites) {
    const Row& row = GetParam();
    script::Engine engine;
    std::string out;
    engine.setOutput([&out](std::string_view text) { out += text; });
    std::string error;
    try {
        engine.eval(row.source, row.name);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(out, row.out);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScriptLanguage, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
